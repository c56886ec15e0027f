/*
 * Starts nginx or lighttpd as a child process on a configuration written into the fixture's
 * temporary folder. Both start methods follow one order: find the program, settle address, port
 * and root, make the certificates, write the configuration, launch, then poll until the server
 * answers. A failure on the way leaves its reason in why_ and returns false. The url methods use
 * the address and port stored by start, so they are meaningful after it.
 */
#include "common/nginx.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace qmtest {
namespace {

std::string host_part(const std::string& address) {
  return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

std::vector<std::string> with_address(std::vector<std::string> names, const std::string& a) {
  names.insert(names.begin(), a);
  return names;
}

// Waits for the port, giving up early when the server already exited.
bool wait_up(Process& p, const std::string& address, uint16_t port,
             const std::function<bool()>& ready = {}) {
  // The steady clock keeps the 15-second limit unaffected by changes to the system time.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < until) {
    if (!p.running()) return false;
    if (ready ? ready() : wait_for_tcp(address, port, std::chrono::milliseconds(200))) return true;
    // A custom check may return at once, so the pause keeps the loop from spinning; the TCP wait
    // is given its own 200 ms limit instead.
    if (ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

bool Nginx::start(const NginxConfig& c) {
  std::string nginx = which("nginx");
  if (nginx.empty()) {
    why_ = "nginx not installed";
    return false;
  }
  address_ = c.address;
  // A server in another namespace should be given its port, since free_port looks for one from
  // this process.
  port_ = c.port ? c.port : free_port();
  root_ = c.root.empty() ? dir_ / "www" : c.root;
  // The result is ignored because a caller's root normally exists already.
  mkdir(root_.c_str(), 0755);
  mkdir((dir_ / "tmp").c_str(), 0700);
  if (!make_test_ca(dir_.path(), with_address(c.names, c.address), &ca_, &why_)) return false;
  std::string conf = dir_ / "nginx.conf";
  // The alias maps /slow/ onto the same root, so /slow/a.bin serves the file a.bin at the limited
  // rate. A rate of 0 leaves the string empty and the location out.
  std::string slow = c.slow_rate
                         ? "    location /slow/ { alias " + root_ + "/; limit_rate " +
                               std::to_string(c.slow_rate) + "; }\n"
                         : "";
  // With daemon and master_process off, nginx stays in the foreground as a single process, so the
  // launched process is the server itself and its exit is visible to wait_up. The pid file, logs
  // and temporary paths point into the fixture folder, keeping instances apart. extra_server goes
  // in before the server block closes and extra_http after it, so each must hold directives valid
  // at that level.
  write_file(conf,
             "daemon off;\nmaster_process off;\nworker_processes 1;\n"
             "pid " + dir_ / "nginx.pid" + ";\nerror_log " + dir_ / "error.log" + " warn;\n"
             "events { worker_connections 256; }\n"
             "http {\n  access_log off;\n  sendfile on;\n  keepalive_requests 10000;\n"
             "  default_type application/octet-stream;\n"
             "  client_body_temp_path " + dir_ / "tmp" + ";\n  proxy_temp_path " + dir_ / "tmp" +
             ";\n  fastcgi_temp_path " + dir_ / "tmp" + ";\n  uwsgi_temp_path " + dir_ / "tmp" +
             ";\n  scgi_temp_path " + dir_ / "tmp" + ";\n"
             "  server {\n    listen " + host_part(c.address) + ":" + std::to_string(port_) +
             " ssl" + (c.http2 ? " http2" : "") + ";\n"
             "    ssl_certificate " + ca_.cert_file + ";\n    ssl_certificate_key " +
             ca_.key_file + ";\n    root " + root_ + ";\n" + slow + c.extra_server +
             "  }\n" + c.extra_http + "}\n");
  // The prefix comes first, so a command such as ip netns exec receives the nginx command line as
  // its arguments.
  std::vector<std::string> argv = c.exec_prefix;
  argv.insert(argv.end(), {nginx, "-p", dir_.path(), "-c", conf, "-e", dir_ / "error.log"});
  proc_ = Process(argv, {}, dir_ / "stdout.log");
  if (!wait_up(proc_, c.address, port_, c.ready)) {
    why_ = "nginx did not start: " + read_file(dir_ / "error.log");
    stop();
    return false;
  }
  return true;
}

void Nginx::stop() { proc_.stop(); }

std::string Nginx::url(const std::string& path) const {
  return "https://" + host_part(address_) + ":" + std::to_string(port_) + path;
}

bool Lighttpd::start(const std::string& address, const std::string& root) {
  std::string bin = which("lighttpd");
  if (bin.empty()) {
    why_ = "lighttpd not installed";
    return false;
  }
  address_ = address;
  port_ = free_port();
  root_ = root.empty() ? dir_ / "www" : root;
  mkdir(root_.c_str(), 0755);
  if (!make_test_ca(dir_.path(), {address, "localhost"}, &ca_, &why_)) return false;
  std::string conf = dir_ / "lighttpd.conf";
  write_file(conf, "server.modules = (\"mod_openssl\")\n"
                   "server.document-root = \"" + root_ + "\"\n"
                   "server.bind = \"" + address + "\"\n"
                   "server.port = " + std::to_string(port_) + "\n"
                   "server.errorlog = \"" + dir_ / "error.log" + "\"\n"
                   "server.pid-file = \"" + dir_ / "lighttpd.pid" + "\"\n"
                   "server.stat-cache-engine = \"disable\"\n"
                   "mimetype.assign = (\"\" => \"application/octet-stream\")\n"
                   "ssl.engine = \"enable\"\n"
                   "ssl.pemfile = \"" + ca_.cert_file + "\"\n"
                   "ssl.privkey = \"" + ca_.key_file + "\"\n");
  // The -D option keeps lighttpd in the foreground, so proc_ follows the server rather than a
  // launcher that exits.
  proc_ = Process({bin, "-D", "-f", conf}, {}, dir_ / "stdout.log");
  if (!wait_up(proc_, address, port_)) {
    // Both logs are joined because a failure before the error log opens can show up in the
    // program's own output.
    why_ = "lighttpd did not start: " + read_file(dir_ / "error.log") +
           read_file(dir_ / "stdout.log");
    stop();
    return false;
  }
  return true;
}

void Lighttpd::stop() { proc_.stop(); }

std::string Lighttpd::url(const std::string& path) const {
  return "https://" + host_part(address_) + ":" + std::to_string(port_) + path;
}

}  // namespace qmtest
