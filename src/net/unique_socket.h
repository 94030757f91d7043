// The one owner of a socket handle: closes it when the owner goes, so that every
// way out of a function closes what it opened. Move-only; holds NoSocket when
// empty. Nothing here allocates.
#pragma once

#include "net/socket_layer.h"

namespace natprobe {

class UniqueSocket {
 public:
  UniqueSocket() = default;
  // Takes ownership of handle (NoSocket: owns nothing).
  explicit UniqueSocket(SocketHandle handle) noexcept : handle_(handle) {}
  UniqueSocket(const UniqueSocket&) = delete;
  UniqueSocket& operator=(const UniqueSocket&) = delete;
  UniqueSocket(UniqueSocket&& other) noexcept : handle_(other.release()) {}
  UniqueSocket& operator=(UniqueSocket&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueSocket() { CloseSocket(handle_); }

  SocketHandle get() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ != NoSocket; }

  // Gives the handle up without closing it: the caller owns it from then on.
  SocketHandle release() noexcept {
    const SocketHandle handed = handle_;
    handle_ = NoSocket;
    return handed;
  }

  // Closes what is owned, then owns handle.
  void reset(SocketHandle handle = NoSocket) noexcept {
    const SocketHandle old = handle_;
    handle_ = handle;
    CloseSocket(old);
  }

 private:
  SocketHandle handle_ = NoSocket;
};

}  // namespace natprobe
