// Requests signed by the signer are accepted by moto_server, which checks every signature.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "common/moto.h"
#include "platform/raii.h"
#include "s3/s3.h"

namespace {

// libcurl counts a return value other than s * n as a failed transfer. The text is appended, since
// one answer may come in several pieces, so callers clear the string between requests.
size_t collect(char* p, size_t s, size_t n, void* u) {
  static_cast<std::string*>(u)->append(p, s * n);
  return s * n;
}

// One request signed with host, x-amz-date and x-amz-content-sha256, sent with libcurl.
long send(const qmtest::Moto& m, const qm_s3_creds& c, const char* method, const std::string& path,
          const std::string& body, std::string* answer) {
  std::string host = "127.0.0.1:" + std::to_string(m.port());
  char date[17];
  time_t now = time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  strftime(date, sizeof date, "%Y%m%dT%H%M%SZ", &tm);
  char hash[65];
  qm_sha256_hex(body.data(), body.size(), hash);
  // host is signed here but not added to the list below, because libcurl derives it from the URL;
  // the two must name the same host and port.
  qm_sigv4_header h[] = {{"host", host.c_str()}, {"x-amz-date", date}, {"x-amz-content-sha256", hash}};
  qm_sigv4_request r{m.region(), "s3", date, method, path.c_str(), nullptr, h, 3, hash};
  char auth[600];
  // -1 marks a signing failure and -2 a transport failure, neither of which can be an HTTP status.
  if (qm_sigv4_authorization(&c, &r, auth, sizeof auth, nullptr) != 0) return -1;
  qm::curl_global_once();
  qm::curl_easy_ptr e(curl_easy_init());
  curl_slist* l = nullptr;
  l = curl_slist_append(l, (std::string("x-amz-date: ") + date).c_str());
  l = curl_slist_append(l, (std::string("x-amz-content-sha256: ") + hash).c_str());
  l = curl_slist_append(l, (std::string("Authorization: ") + auth).c_str());
  // A name with nothing after the colon removes the header libcurl would add by itself for a body.
  l = curl_slist_append(l, "Content-Type:");
  qm::curl_slist_ptr list(l);
  std::string url = m.endpoint();
  // The signer gets the path with its spaces and encodes it itself; the URL needs them as %20
  // already. Other characters go through unchanged, so test paths must not need further coding.
  for (char ch : path) url += ch == ' ' ? std::string("%20") : std::string(1, ch);
  curl_easy_setopt(e.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(e.get(), CURLOPT_CAINFO, m.ca_file().c_str());
  curl_easy_setopt(e.get(), CURLOPT_CUSTOMREQUEST, method);
  curl_easy_setopt(e.get(), CURLOPT_HTTPHEADER, list.get());
  if (std::string(method) == "PUT") {
    // The body is not copied by this option, and the explicit size lets it hold zero bytes.
    curl_easy_setopt(e.get(), CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(e.get(), CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
  }
  curl_easy_setopt(e.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(e.get(), CURLOPT_WRITEDATA, answer);
  CURLcode rc = curl_easy_perform(e.get());
  if (rc != CURLE_OK) {
    *answer = curl_easy_strerror(rc);
    return -2;
  }
  long code = 0;
  curl_easy_getinfo(e.get(), CURLINFO_RESPONSE_CODE, &code);
  return code;
}

TEST(InteropSigv4Moto, PutGetAndWrongSecret) {
  qmtest::Moto m;
  QM_REQUIRE(m.start(), m.why());
  qm_s3_creds c{};
  snprintf(c.access_key, sizeof c.access_key, "%s", m.access_key().c_str());
  snprintf(c.secret_key, sizeof c.secret_key, "%s", m.secret_key().c_str());
  std::string answer;
  ASSERT_EQ(send(m, c, "PUT", "/bucket/dir/hello world~.txt", "hello, moto\n", &answer), 200)
      << answer;
  answer.clear();
  ASSERT_EQ(send(m, c, "GET", "/bucket/dir/hello world~.txt", "", &answer), 200);
  EXPECT_EQ(answer, "hello, moto\n");
  qm_s3_creds bad = c;
  // Swaps the first byte for a different one whatever it was, so the length stays the same and the
  // signature must differ.
  bad.secret_key[0] = bad.secret_key[0] == 'x' ? 'y' : 'x';
  answer.clear();
  EXPECT_EQ(send(m, bad, "GET", "/bucket/dir/hello world~.txt", "", &answer), 403);
  EXPECT_NE(answer.find("SignatureDoesNotMatch"), std::string::npos) << answer;
  qm_s3_creds_wipe(&c);
  qm_s3_creds_wipe(&bad);
}

}  // namespace
