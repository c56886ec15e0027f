// A small HTTP/1.1 server on 127.0.0.1 whose every answer comes from a test's handler: scripted
// S3 answers (list paging, error documents, dropped answers), or a relay that forwards each
// request's bytes unchanged to a real server and may rewrite or replace the answer. One
// connection at a time, closed after each answer. Stopped at destruction.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qmtest {

struct HttpRequest {
  std::string method, target;  // target: path and query as sent
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string raw;  // the whole request as received
  std::string path() const { return target.substr(0, target.find('?')); }
  std::string query() const {
    size_t q = target.find('?');
    return q == std::string::npos ? "" : target.substr(q + 1);
  }
};

struct HttpReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool drop = false;  // close the connection without answering
  std::string raw;    // when set, sent as it stands (a relayed answer)
};

class ScriptedHttp {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;
  ScriptedHttp() = default;
  ~ScriptedHttp() { stop(); }
  ScriptedHttp(const ScriptedHttp&) = delete;
  ScriptedHttp& operator=(const ScriptedHttp&) = delete;

  // Listens on `host` (an IPv4 address; a test's namespace may give it one that looks public).
  bool start(Handler handler, const std::string& host = "127.0.0.1");
  void stop();
  uint16_t port() const { return port_; }
  std::string endpoint() const { return "http://" + host_ + ":" + std::to_string(port_); }
  std::vector<HttpRequest> requests();

 private:
  void serve();
  Handler handler_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::string host_ = "127.0.0.1";
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<HttpRequest> seen_;
};

// Sends a raw request to 127.0.0.1:port with "Connection: close" and returns the raw answer
// (empty when the server could not be reached).
std::string http_forward(const std::string& raw_request, uint16_t port);
// Splits a raw answer; false when it does not parse.
bool http_parse_reply(const std::string& raw, HttpReply* out);
// The RFC 7231 Date text of a time.
std::string http_date(int64_t seconds);
// The ISO 8601 text S3 writes in listings ("2026-12-16T09:15:00.000Z").
std::string s3_time(int64_t seconds);

}  // namespace qmtest
