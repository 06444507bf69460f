// A self-signed certificate for 127.0.0.1 and its key, made by the openssl program in a
// temporary folder that goes with the object. A client trusts it by taking cert_file as its
// certificate file; the host name check passes for 127.0.0.1 only.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "support/env.hpp"
#include "support/scripted_http_server.hpp"

namespace pelzan::testsupport {

class LoopbackCertificate {
 public:
  LoopbackCertificate() : dir_(make_temp_dir("tls")) {
    files_.cert_file = (dir_ / "cert.pem").string();
    files_.key_file = (dir_ / "key.pem").string();
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                                " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1"
                                " -keyout '" + files_.key_file + "' -out '" + files_.cert_file + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "openssl could not make a certificate: " << command;
  }
  ~LoopbackCertificate() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  LoopbackCertificate(const LoopbackCertificate&) = delete;
  LoopbackCertificate& operator=(const LoopbackCertificate&) = delete;

  const TlsFiles& files() const { return files_; }
  const std::string& cert_file() const { return files_.cert_file; }

 private:
  std::filesystem::path dir_;
  TlsFiles files_;
};

}  // namespace pelzan::testsupport
