// A relay in front of moto_server for what moto lacks: it forwards each request's bytes
// unchanged (signatures stay valid), keeps its own server clock (Date headers, and each
// upload's "Initiated" set to when it relayed the upload's creation, since moto reports a fixed
// time), and on cue drops an answer or replaces it with a 500, a 400 RequestTimeout, a 503
// SlowDown, a 403 AccessDenied or a 404 NoSuchKey. Plain HTTP on 127.0.0.1.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/scripted_http.h"

namespace qmtest {

class S3Relay {
 public:
  enum class Act { drop, internal_error, request_timeout, slow_down, access_denied, not_found };

  bool start(uint16_t moto_port);
  std::string endpoint() const { return server_.endpoint(); }
  // The relay's server clock runs this many seconds ahead of the real one from now on.
  void advance(int64_t seconds);
  int64_t now();
  // The next `count` requests with this method whose query contains `query_has` get `act`;
  // with `forward` they still reach moto first (the answer alone is lost or replaced). The
  // first `skip` matching requests pass untouched.
  void cue(const std::string& method, const std::string& query_has, Act act, int count = 1,
           bool forward = true, int skip = 0);
  // The next successful CompleteMultipartUpload answer carries this text as its ETag element
  // (bytes as given: control bytes, quotes, invalid UTF-8).
  void rewrite_completion_etag(const std::string& etag);
  // Requests seen, as "METHOD target".
  std::vector<std::string> log();

 private:
  struct Cue {
    std::string method, query_has;
    Act act;
    int count;
    bool forward;
    int skip;
  };
  HttpReply handle(const HttpRequest& r);
  uint16_t moto_port_ = 0;
  std::mutex mu_;
  int64_t offset_ = 0;
  std::vector<Cue> cues_;
  std::map<std::string, int64_t> initiated_;
  std::vector<std::string> log_;
  std::string completion_etag_;
  // Last, so that it goes first: its thread is joined before the state it serves from goes.
  ScriptedHttp server_;
};

}  // namespace qmtest
