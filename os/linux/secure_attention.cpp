// No Linux desktop lets a program generate a secure attention sequence: the kernel's own
// (SysRq) kills every process on the console rather than bringing up a trusted sign-in. The
// request therefore finds no library to send it with, unless a test has put a sender in place.
#include "os/secure_attention.hpp"

#include <mutex>
#include <utility>

namespace tarvix::os {
namespace {

std::mutex& sender_mutex() {
  static std::mutex m;
  return m;
}
std::function<SecureAttention()>& sender() {
  static std::function<SecureAttention()> s;
  return s;
}

}  // namespace

SecureAttention send_secure_attention() {
  std::function<SecureAttention()> s;
  {
    std::lock_guard lock(sender_mutex());
    s = sender();
  }
  return s ? s() : SecureAttention::NoLibrary;
}

void set_secure_attention_sender(std::function<SecureAttention()> s) {
  std::lock_guard lock(sender_mutex());
  sender() = std::move(s);
}

}  // namespace tarvix::os
