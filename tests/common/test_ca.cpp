/*
 * Runs the openssl program three times in one folder to make a self-signed CA, a server key with
 * its signing request, and the certificate that the CA signs from that request. Each run after the
 * second reads files that earlier ones wrote, so the chain stops at the first failure.
 */
#include "common/test_ca.h"

#include <arpa/inet.h>

#include "common/support.h"

namespace qmtest {

bool make_test_ca(const std::string& dir, const std::vector<std::string>& names, TestCa* out,
                  std::string* why) {
  auto step = [&](const std::vector<std::string>& argv) {
    RunResult r = run(argv);
    if (r.status != 0 && why) *why = argv[1] + ": " + r.err;
    return r.status == 0;
  };
  std::string san;
  for (const auto& n : names) {
    // Sixteen bytes hold an IPv6 address, the longer of the two kinds; the parsed bytes are not
    // used, just whether parsing succeeded.
    unsigned char buf[16];
    bool ip = inet_pton(AF_INET, n.c_str(), buf) == 1 || inet_pton(AF_INET6, n.c_str(), buf) == 1;
    san += qmtest::cat(san.empty() ? "" : ",", ip ? "IP:" : "DNS:", n);
  }
  std::string ext = dir + "/server.ext";
  write_file(ext, "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                  "extendedKeyUsage=serverAuth\nsubjectAltName=" + san + "\n");
  // These paths are set before openssl runs, so they are filled in on failure too.
  out->ca_file = dir + "/ca.pem";
  out->cert_file = dir + "/server.pem";
  out->key_file = dir + "/server.key";
  const std::string ca_key = dir + "/ca.key", csr = dir + "/server.csr";
  return step({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
               "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", ca_key, "-out", out->ca_file,
               "-days", "2", "-subj", "/CN=Quaymarten test CA", "-addext",
               "basicConstraints=critical,CA:TRUE", "-addext",
               "keyUsage=critical,keyCertSign,cRLSign"}) &&
         step({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt",
               "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", out->key_file, "-out", csr,
               "-subj", "/CN=" + (names.empty() ? std::string("localhost") : names[0])}) &&
         step({"openssl", "x509", "-req", "-in", csr, "-CA", out->ca_file, "-CAkey", ca_key,
               "-CAcreateserial", "-out", out->cert_file, "-days", "2", "-extfile", ext});
}

}  // namespace qmtest
