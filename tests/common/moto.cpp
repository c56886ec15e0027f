/*
 * Starts moto_server as a child process and prepares it for S3 tests. start() fixes the
 * configuration and port, makes a certificate for HTTPS, launches the server and waits for it to
 * answer; only then does it create the buckets, through a set-up script when signatures are
 * checked or through awscli otherwise. endpoint(), env() and aws() read the state start() leaves
 * behind, so they are of use only after it.
 */
#include "common/moto.h"

#include <thread>

namespace qmtest {

std::string Moto::endpoint() const {
  return std::string(cfg_.https ? "https://" : "http://") + cfg_.address + ":" +
         std::to_string(port_);
}

std::map<std::string, std::string> Moto::env() const {
  std::map<std::string, std::string> e = {{"AWS_ACCESS_KEY_ID", access_},
                                          {"AWS_SECRET_ACCESS_KEY", secret_},
                                          {"AWS_DEFAULT_REGION", region()},
                                          {"AWS_EC2_METADATA_DISABLED", "true"},
                                          {"AWS_CONFIG_FILE", dir_ / "aws-config"},
                                          {"AWS_SHARED_CREDENTIALS_FILE", dir_ / "aws-creds"}};
  if (cfg_.https) e["AWS_CA_BUNDLE"] = ca_.ca_file;
  return e;
}

RunResult Moto::aws(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = cfg_.client_prefix;
  argv.push_back(which("aws"));
  argv.push_back("--endpoint-url");
  argv.push_back(endpoint());
  for (auto& a : args) argv.push_back(a);
  return run(argv, {}, env());
}

bool Moto::start(const MotoConfig& c) {
  cfg_ = c;
  std::string server = which("moto_server"), py = which("python3");
  if (server.empty() || py.empty()) {
    why_ = "moto_server and python3 on PATH";
    return false;
  }
  port_ = c.port ? c.port : free_port();
  std::vector<std::string> argv = c.exec_prefix;
  argv.insert(argv.end(), {server, "-H", c.address, "-p", std::to_string(port_)});
  if (c.https) {
    if (!make_test_ca(dir_.path(), {c.address, "localhost"}, &ca_, &why_)) return false;
    argv.insert(argv.end(), {"-c", ca_.cert_file, "-k", ca_.key_file});
  }
  std::map<std::string, std::string> env;
  // moto leaves this many initial requests unchecked, which lets the set-up script create the user
  // and key before signatures matter.
  if (c.auth) env["INITIAL_NO_AUTH_ACTION_COUNT"] = "3";
  proc_ = Process(argv, env, dir_ / "moto.log");
  bool up = false;
  for (int i = 0; i < 300 && !up; i++) {
    // A server that has exited won't come up, so the wait ends early and its log goes into why_.
    if (!proc_.running()) break;
    up = c.ready ? c.ready() : wait_for_tcp(c.address, port_, std::chrono::milliseconds(100));
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!up) {
    why_ = "moto_server did not start: " + read_file(dir_ / "moto.log");
    return false;
  }
  if (c.auth) {
    std::vector<std::string> set = c.client_prefix;
    // The CA argument is passed even over plain HTTP, as an empty string, so the region and
    // buckets keep their positions.
    set.insert(set.end(), {py, QM_SOURCE_DIR "/tests/common/moto_setup.py", endpoint(),
                           c.https ? ca_.ca_file : "", region()});
    for (auto& b : c.buckets) set.push_back(b);
    auto r = run(set);
    // The script prints the access key, a space and the secret. The line ending is trimmed below,
    // since it would otherwise become part of the secret and spoil every signature.
    size_t sp = r.out.find(' ');
    if (r.status != 0 || sp == std::string::npos) {
      why_ = "moto set-up failed: " + r.err;
      return false;
    }
    access_ = r.out.substr(0, sp);
    secret_ = r.out.substr(sp + 1);
    while (!secret_.empty() && (secret_.back() == '\n' || secret_.back() == '\r'))
      secret_.pop_back();
  } else {
    // No key is made here, so aws() signs with the default "testing" pair.
    for (auto& b : c.buckets) {
      auto r = aws({"s3api", "create-bucket", "--bucket", b});
      if (r.status != 0) {
        why_ = "create-bucket failed: " + r.err;
        return false;
      }
    }
  }
  return true;
}

void Moto::stop() { proc_.stop(); }

}  // namespace qmtest
