// The program's entry: the certificate service under this platform's service layer.

#include <cstdio>
#include <exception>

#include "quorvanCertU.h"

int main(int argc, char** argv) {
  try {
    TquorvanCertification service;
    return service::RunServiceApplication(service, argc, argv);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "quorvanCert: %s\n", failure.what());
    return 1;
  }
}
