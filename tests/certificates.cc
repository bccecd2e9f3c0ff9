/*
 * Runs openssl once, in the constructor, to fill a temporary directory with a CA and the two
 * certificates it signs; later calls only build paths into that directory or read its files back
 * as text.
 */
#include "tests/certificates.h"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zolvex::testing {

Certificates::Certificates() {
  const std::string script = fmt::format(R"(set -e
cd {0}
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 -subj /CN=test-ca
openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1
printf 'subjectAltName=IP:127.0.0.1' > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem \
  -days 1 -extfile server.ext
openssl req -newkey rsa:2048 -nodes -keyout driver.key -out driver.csr -subj /CN=driver
openssl x509 -req -in driver.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out driver.pem -days 1
)",
                                         dir_.Path().string());
  // With set -e a failing step ends the script non-zero, so ok_ covers all steps. The inner single
  // quotes close and reopen the outer pair.
  ok_ = std::system(("bash -c '" + script + "' >/dev/null 2>&1").c_str()) == 0;
}

std::string Certificates::Read(const std::string& name) const {
  std::ifstream in(Path(name));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace zolvex::testing
