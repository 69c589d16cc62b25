/*
 * Keeps one count per address under a mutex. Admit raises it and returns a shared_ptr whose
 * deleter calls Release, so dropping the last copy lowers it again. An address with no open
 * connection has no entry, which keeps the map small.
 */
#include "api/client_gate.h"

namespace trel {

std::shared_ptr<ClientGate> ClientGate::Make(size_t per_client) {
  return std::shared_ptr<ClientGate>(new ClientGate(per_client));
}

ClientGate::Slot ClientGate::Admit(const std::string& ip) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    size_t& open = open_[ip];
    if (open >= per_client_) {
      // Reached with a limit of 0, where the lookup above has just created the entry.
      if (open == 0) open_.erase(ip);
      return nullptr;
    }
    ++open;
  }
  // The slot keeps the gate alive and gives its place back when dropped.
  return Slot(static_cast<void*>(this), [self = shared_from_this(), ip](void*) { self->Release(ip); });
}

size_t ClientGate::OpenFrom(const std::string& ip) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = open_.find(ip);
  return it == open_.end() ? 0 : it->second;
}

void ClientGate::Release(const std::string& ip) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = open_.find(ip);
  if (it != open_.end() && --it->second == 0) open_.erase(it);
}

}  // namespace trel
