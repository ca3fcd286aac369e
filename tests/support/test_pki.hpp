// A throw-away certificate authority and server certificates for TLS tests,
// made with the openssl command in a fresh temporary directory.
#pragma once

#include "process.hpp"
#include "scratch_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

// Holds the paths of a CA certificate and two server certificates that the constructor creates by
// running openssl; construction throws if any openssl call fails. Copying is deleted, so each
// instance owns its own scratch directory.
struct TestPki {
  qor::test::ScratchDir scratch;
  // This initializer reads scratch.path, so scratch must stay declared above dir, because members
  // are initialized in declaration order.
  const std::filesystem::path dir = scratch.path;
  std::string ca;          // CA certificate (PEM)
  std::string ip_cert;     // server certificate for IP 127.0.0.1 and DNS localhost
  std::string ip_key;
  std::string other_cert;  // server certificate for DNS relay.test only
  std::string other_key;
  std::string empty;       // an empty file

  TestPki() {
    auto at = [&](const char* name) { return (dir / name).string(); };
    ca = at("ca.pem");
    ip_cert = at("ip.pem");
    ip_key = at("ip.key");
    other_cert = at("other.pem");
    other_key = at("other.key");
    empty = at("empty.pem");
    std::ofstream(empty).close();
    // Makes a self-signed P-256 CA whose key is unencrypted (-nodes) and valid for two days. The
    // key is left in the directory as ca.key for server() to sign with.
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", at("ca.key"), "-out", ca, "-days", "2", "-subj", "/CN=qor test CA", "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    // These calls must follow the CA step, because server() reads both ca and ca.key.
    server(ip_cert, ip_key, "IP:127.0.0.1,DNS:localhost");
    server(other_cert, other_key, "DNS:relay.test");
  }
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

 private:
  // A nonzero exit becomes a runtime_error carrying openssl's standard error, which aborts the
  // constructor.
  static void openssl(const std::vector<std::string>& args) {
    auto r = qor::test::run_process("/usr/bin/openssl", args);
    if (r.exit_code != 0) throw std::runtime_error("openssl failed: " + r.err);
  }
  // Writes an extension file holding the given subjectAltName. It then makes a fresh key and CSR
  // and signs the CSR with the CA; -CAcreateserial writes a serial file beside the CA.
  void server(const std::string& cert, const std::string& key, const std::string& san) {
    std::string csr = cert + ".csr";
    std::string ext = cert + ".ext";
    std::ofstream(ext) << "subjectAltName=" << san << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
             "-out", csr, "-subj", "/CN=qor test relay"});
    openssl({"x509", "-req", "-in", csr, "-CA", ca, "-CAkey", (dir / "ca.key").string(), "-CAcreateserial",
             "-out", cert, "-days", "2", "-extfile", ext});
  }
};
