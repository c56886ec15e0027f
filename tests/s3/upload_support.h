// Shared pieces of the upload tests: a job bound to a server, source files, the expected
// multipart ETag, and what the server holds.
#pragma once

#include <openssl/evp.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/moto.h"
#include "common/support.h"
#include "s3/s3.h"

namespace s3test {

constexpr uint64_t MiB = 1 << 20;

// A job with its own credentials, journal folder and source file.
struct UploadJob {
  qmtest::TempDir dir;
  std::string endpoint, bucket = "bucket", key, source, journal, ca;
  qm_s3_creds creds{};
  qm_s3_job job{};
  std::atomic<uint8_t> cancel{0}, pause{0};

  UploadJob(const std::string& ep, const std::string& access, const std::string& secret,
            const std::string& object_key, const std::string& ca_file = {})
      : endpoint(ep), key(object_key), ca(ca_file) {
    snprintf(creds.access_key, sizeof creds.access_key, "%s", access.c_str());
    snprintf(creds.secret_key, sizeof creds.secret_key, "%s", secret.c_str());
    source = dir / "source.bin";
  }
  ~UploadJob() { qm_s3_creds_wipe(&creds); }

  // Writes the source and binds the job to it; the journal path comes from qm_s3_journal_path.
  const qm_s3_job& make(const std::string& data, uint64_t part_size = 5 * MiB) {
    qmtest::write_file(source, data, 0600);
    return bind(part_size);
  }
  const qm_s3_job& bind(uint64_t part_size = 5 * MiB) {
    char jp[4096];
    if (!qm_s3_journal_path((dir / "state").c_str(), endpoint.c_str(), bucket.c_str(),
                            key.c_str(), source.c_str(), jp, sizeof jp))
      jp[0] = 0;
    journal = jp;
    job = qm_s3_job{};
    job.endpoint = endpoint.c_str();
    job.region = "us-east-1";
    job.bucket = bucket.c_str();
    job.key = key.c_str();
    job.creds = &creds;
    job.source_path = source.c_str();
    job.journal_path = journal.c_str();
    job.part_size = part_size;
    job.retry_base_ms = 10;
    job.ca_file = ca.empty() ? nullptr : ca.c_str();
    job.cancel = &cancel;
    job.pause = &pause;
    return job;
  }
  bool journal_exists() const {
    struct stat st;
    return stat(journal.c_str(), &st) == 0;
  }
};

// The ETag S3 gives a multipart object: MD5 of the parts' MD5s, "-" and the part count.
inline std::string multipart_etag(const std::string& data, uint64_t part_size) {
  auto md5 = [](const std::string& s) {
    unsigned char d[16];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<char*>(d), 16);
  };
  std::string cat;
  size_t count = 0;
  for (size_t off = 0; off < data.size() || count == 0; off += part_size, count++)
    cat += md5(data.substr(off, part_size));
  std::string d = md5(cat), hex;
  static const char h[] = "0123456789abcdef";
  for (unsigned char ch : d) {
    hex += h[ch >> 4];
    hex += h[ch & 15];
  }
  return "\"" + hex + "-" + std::to_string(count) + "\"";
}

// Upload ids of the key that the server still lists as in progress.
inline std::vector<std::string> uploads_of(const qmtest::Moto& m, const std::string& endpoint,
                                           const std::string& key) {
  auto r = qmtest::run({qmtest::which("aws"), "--endpoint-url", endpoint, "s3api",
                        "list-multipart-uploads", "--bucket", "bucket", "--prefix", key,
                        "--query", "Uploads[].UploadId", "--output", "text"},
                       {}, m.env());
  std::vector<std::string> ids;
  std::string tok;
  for (char ch : r.out + "\n") {
    if (ch == '\t' || ch == '\n' || ch == ' ') {
      if (!tok.empty() && tok != "None") ids.push_back(tok);
      tok.clear();
    } else {
      tok += ch;
    }
  }
  return ids;
}

}  // namespace s3test
