#pragma once
// Counts the open connections of each client address and admits a new one
// only while its address holds fewer than the limit.
//
//   ClientGate gate(64);
//   if (ClientGate::Slot slot = gate.Admit(ip)) { ... }   // the slot frees itself

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace trel {

class ClientGate : public std::enable_shared_from_this<ClientGate> {
 public:
  // A held place of one address; empty when the address was refused.
  using Slot = std::shared_ptr<void>;

  static std::shared_ptr<ClientGate> Make(size_t per_client);
  Slot Admit(const std::string& ip);
  size_t OpenFrom(const std::string& ip) const;

 private:
  explicit ClientGate(size_t per_client) : per_client_(per_client) {}
  void Release(const std::string& ip);

  const size_t per_client_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, size_t> open_;
};

}  // namespace trel
