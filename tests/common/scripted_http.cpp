/*
 * Serves scripted HTTP answers on one thread, and holds the client half that a relay needs.
 * start() lets the kernel choose a port and launches the loop, which accepts a connection, reads
 * one request, records it, asks the handler for a reply, sends that and closes. The handler runs
 * on the server thread with no lock of this class held, so state it shares with a test needs its
 * own lock. http_forward and http_parse_reply work the other way round, sending raw bytes and
 * turning the answer back into an HttpReply.
 */
#include "common/scripted_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace qmtest {

namespace {

bool send_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed peer an
    // error return instead of a SIGPIPE, which by default ends the process.
    ssize_t w = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (w <= 0) return false;
    off += size_t(w);
  }
  return true;
}

// Reads one request (headers and Content-Length body); false on EOF or time-out.
bool read_request(int fd, HttpRequest* r) {
  std::string buf;
  char tmp[65536];
  size_t header_end = std::string::npos;
  size_t need = 0;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    // The ten seconds start anew with each wait, so they bound the silence between pieces and not
    // the whole request.
    if (poll(&p, 1, 10000) <= 0) return false;
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, size_t(n));
    if (header_end == std::string::npos) {
      // Searches the whole buffer again after each read, because the blank line may arrive split
      // over two of them.
      header_end = buf.find("\r\n\r\n");
      if (header_end == std::string::npos) continue;
      std::string head = buf.substr(0, header_end);
      size_t line_end = head.find("\r\n");
      std::string first = head.substr(0, line_end);
      // The target lies between the first and the last space: "GET /b?uploads HTTP/1.1" gives
      // "/b?uploads".
      size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
      r->method = first.substr(0, sp1);
      r->target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
          std::string name = line.substr(0, colon);
          for (auto& ch : name) ch = char(tolower(ch));
          size_t v = colon + 1;
          while (v < line.size() && line[v] == ' ') v++;
          r->headers[name] = line.substr(v);
        }
        pos = e + 2;
      }
      auto cl = r->headers.find("content-length");
      // With the blank line at offset 100 and a 20-byte body, need is 100 + 4 + 20 = 124. Without
      // a length the request ends right after the blank line.
      need = header_end + 4 + (cl == r->headers.end() ? 0 : std::stoull(cl->second));
    }
    if (buf.size() >= need) break;
  }
  r->body = buf.substr(header_end + 4, need - header_end - 4);
  r->raw = buf.substr(0, need);
  return true;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

namespace {
std::string utc(int64_t seconds, const char* fmt) {
  time_t t = time_t(seconds);
  struct tm tm;
  gmtime_r(&t, &tm);
  char b[64];
  strftime(b, sizeof b, fmt, &tm);
  return b;
}
}  // namespace

std::string http_date(int64_t seconds) { return utc(seconds, "%a, %d %b %Y %H:%M:%S GMT"); }
std::string s3_time(int64_t seconds) { return utc(seconds, "%Y-%m-%dT%H:%M:%S.000Z"); }

bool ScriptedHttp::start(Handler handler, const std::string& host) {
  handler_ = std::move(handler);
  host_ = host;
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return false;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0)
    return false;
  socklen_t l = sizeof a;
  // The port was left at 0 for bind, so the kernel picked one; it is read back here for port() and
  // endpoint().
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
  port_ = ntohs(a.sin_port);
  // Started last, since serve() reads the handler and the socket without a lock.
  thread_ = std::thread([this] { serve(); });
  return true;
}

// The loop sees the flag after at most one 50 ms poll, or once the connection in hand is done. The
// join comes before the close so that the thread does not poll a closed descriptor. A second call
// finds nothing left to join or close.
void ScriptedHttp::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

std::vector<HttpRequest> ScriptedHttp::requests() {
  std::lock_guard<std::mutex> l(mu_);
  return seen_;
}

void ScriptedHttp::serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    HttpRequest r;
    if (read_request(c, &r)) {
      {
        std::lock_guard<std::mutex> l(mu_);
        // Recorded before the handler runs, so requests() also holds those whose answer is
        // dropped.
        seen_.push_back(r);
      }
      HttpReply rep = handler_(r);
      if (!rep.drop) {
        std::string out = rep.raw;
        if (out.empty()) {
          out = "HTTP/1.1 " + std::to_string(rep.status) + " " + reason(rep.status) + "\r\n";
          bool has_date = false;
          for (auto& [k, v] : rep.headers) {
            out += k + ": " + v + "\r\n";
            if (strcasecmp(k.c_str(), "date") == 0) has_date = true;
          }
          if (!has_date) out += "Date: " + http_date(time(nullptr)) + "\r\n";
          // For a HEAD, a length among the handler's headers goes out as given, since it tells the
          // size of a body that is not sent.
          if (r.method != "HEAD")
            out += "Content-Length: " + std::to_string(rep.body.size()) + "\r\n";
          out += "Connection: close\r\n\r\n";
          if (r.method != "HEAD") out += rep.body;
        }
        send_all(c, out);
      }
    }
    shutdown(c, SHUT_RDWR);
    close(c);
  }
}

std::string http_forward(const std::string& raw, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return {};
  }
  std::string req = raw;
  size_t eol = req.find("\r\n");
  // Goes right after the request line. The loop below reads until the peer closes, so on a
  // connection kept open it would sit out its 30 seconds.
  req.insert(eol + 2, "Connection: close\r\n");
  std::string out;
  if (send_all(fd, req)) {
    char tmp[65536];
    while (true) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 30000) <= 0) break;
      ssize_t n = recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) break;
      out.append(tmp, size_t(n));
    }
  }
  close(fd);
  return out;
}

bool http_parse_reply(const std::string& raw, HttpReply* out) {
  size_t he = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.", 0) != 0 || he == std::string::npos) return false;
  // "HTTP/1.1 " takes 9 characters, so the three digits at offset 9 are the status.
  out->status = std::stoi(raw.substr(9, 3));
  out->headers.clear();
  size_t pos = raw.find("\r\n") + 2;
  while (pos < he) {
    size_t e = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v[0] == ' ') v.erase(0, 1);
      std::string k = line.substr(0, colon);
      // A length is kept only where it is not the body's (the answer to a HEAD).
      bool length = strcasecmp(k.c_str(), "content-length") == 0;
      // A length of 500 with 500 bytes after the blank line is dropped, because the server writes
      // its own; 500 with no bytes after it is kept.
      if (length && v != std::to_string(raw.size() - he - 4))
        out->headers.emplace_back(k, v);
      else if (!length && strcasecmp(k.c_str(), "connection") &&
               strcasecmp(k.c_str(), "transfer-encoding"))
        out->headers.emplace_back(k, v);
    }
    pos = e + 2;
  }
  out->body = raw.substr(he + 4);
  return true;
}

}  // namespace qmtest
