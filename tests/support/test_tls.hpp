#pragma once

#include <string>

namespace kelvo::test {

// The committed test CA and the server certificate for 127.0.0.1 and localhost signed by it
// (tests/data/make-test-certs.sh).
std::string testCaFile();
std::string serverCertFile();
std::string serverKeyFile();

// Issues a certificate for the DNS name `host`, signed by the test CA, for the key in
// serverKeyFile(); writes it into `dir` and returns its path. For tests that reach a named
// host through a loopback proxy.
std::string issueCertificate(const std::string& dir, const std::string& host);

} // namespace kelvo::test
