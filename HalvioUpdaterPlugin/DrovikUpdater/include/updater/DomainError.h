// An error with a named domain and a code, as the download and installation code reports them
// ("AESDecryptError", "BrotliDecompressionError", ...). what() is the message the page sees.
#pragma once

#include <stdexcept>
#include <string>

namespace updater {

class DomainError : public std::runtime_error {
 public:
  DomainError(std::string domain, long code, const std::string& message)
      : std::runtime_error(message), domain_(std::move(domain)), code_(code) {}

  const std::string& domain() const { return domain_; }
  long code() const { return code_; }

 private:
  std::string domain_;
  long code_;
};

}  // namespace updater
