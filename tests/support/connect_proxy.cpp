#include "tests/support/connect_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "util/fd.hpp"

namespace kelvo::test {

struct ConnectProxy::Impl {
  int targetPort = 0;
  int port = 0;
  Fd listener;
  // Read end of the stop pipe. Nothing is ever written to it; it only becomes ready once the write
  // end is closed.
  Fd stopRead;
  Fd stopWrite;
  std::thread acceptor;
  mutable std::mutex mutex;
  // One thread per accepted connection, kept until destruction so each one can be joined.
  std::vector<std::thread> relays;
  std::vector<std::string> targets;

  // Sends until all the data is gone, retrying on EINTR. MSG_NOSIGNAL makes a closed peer return
  // an error instead of raising SIGPIPE, so false means the peer is gone.
  bool writeAll(int fd, std::string_view data) const {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Waits until `fd` is readable; false when the proxy stops first.
  bool waitReadable(int fd) const {
    // Both descriptors are polled together; if both are ready at once, the stop wins and false is
    // returned.
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopRead.get(), POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
      if (errno != EINTR) {
        return false;
      }
    }
    return fds[1].revents == 0; // the stop pipe reports its closing as POLLHUP
  }

  // Only targetPort is used; the host named in the CONNECT line is ignored. Returns an empty Fd if
  // the socket or the connect fails.
  Fd connectTarget() const {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(targetPort));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return Fd();
    }
    return fd;
  }

  void serve(Fd client) {
    std::string head;
    char buf[16384];
    // Reads until the blank line that ends the head. A client that closes, or a stop arriving
    // first, ends the connection without an answer.
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!waitReadable(client.get())) {
        return;
      }
      const ssize_t n = ::recv(client.get(), buf, sizeof buf, 0);
      if (n <= 0) {
        return;
      }
      head.append(buf, static_cast<size_t>(n));
    }
    // Only the request line is examined; the headers are ignored.
    const size_t lineEnd = head.find("\r\n");
    const std::string line = head.substr(0, lineEnd);
    if (!line.starts_with("CONNECT ")) {
      writeAll(client.get(), "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    {
      std::lock_guard lock(mutex);
      // The authority is the text between "CONNECT " (8 characters) and the next space: "CONNECT
      // api.test:443 HTTP/1.1" records api.test:443.
      targets.push_back(line.substr(8, line.find(' ', 8) - 8));
    }
    Fd target = connectTarget();
    if (!target) {
      writeAll(client.get(), "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    if (!writeAll(client.get(), "HTTP/1.1 200 Connection established\r\n\r\n")) {
      return;
    }
    // Bytes the client sent after the CONNECT head belong to the tunnel.
    if (!writeAll(target.get(), std::string_view(head).substr(head.find("\r\n\r\n") + 4))) {
      return;
    }
    relay(client.get(), target.get());
  }

  // Copies whichever side is readable to the other, at most 16384 bytes per read. It ends on a
  // poll error, a stop, end of file or a failed write.
  void relay(int a, int b) const {
    char buf[16384];
    for (;;) {
      pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {stopRead.get(), POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        return;
      }
      // The stop is checked before any data, so bytes still pending are dropped once the proxy
      // stops.
      if (fds[2].revents != 0) {
        return;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) {
          continue;
        }
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0 || !writeAll(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)))) {
          return;
        }
      }
    }
  }

  // A failed accept is skipped, and the loop waits again.
  void acceptLoop() {
    for (;;) {
      if (!waitReadable(listener.get())) {
        return;
      }
      Fd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) {
        continue;
      }
      std::lock_guard lock(mutex);
      // The lambda owns the client Fd. Appending under the mutex keeps the list consistent with
      // the swap in the destructor.
      relays.emplace_back([this, c = std::move(client)]() mutable { serve(std::move(c)); });
    }
  }
};

ConnectProxy::ConnectProxy(int targetPort) : impl_(std::make_unique<Impl>()) {
  Impl& im = *impl_;
  im.targetPort = targetPort;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    throw std::runtime_error("connect proxy: pipe failed");
  }
  im.stopRead = Fd(pipeFds[0]);
  im.stopWrite = Fd(pipeFds[1]);
  im.listener = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // addr is zeroed, so port 0 lets the kernel pick a port, and getsockname reads the chosen one
  // back into addr.
  socklen_t len = sizeof addr;
  if (!im.listener || ::bind(im.listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(im.listener.get(), 64) != 0 ||
      ::getsockname(im.listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("connect proxy: cannot listen on 127.0.0.1");
  }
  im.port = ntohs(addr.sin_port);
  // Capturing im by reference is valid because Impl lives on the heap behind impl_ until the
  // destructor has joined this thread.
  im.acceptor = std::thread([&im] { im.acceptLoop(); });
}

// The order matters: signal the stop, join the acceptor so no new thread can be added, then take
// the list under the lock and join each thread outside it.
ConnectProxy::~ConnectProxy() {
  impl_->stopWrite.reset(); // wakes every wait: the read end sees end of file
  impl_->acceptor.join();
  std::vector<std::thread> relays;
  {
    std::lock_guard lock(impl_->mutex);
    relays.swap(impl_->relays);
  }
  for (auto& t : relays) {
    t.join();
  }
}

std::string ConnectProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

// Returns a copy under the lock, because serving threads may append at the same time.
std::vector<std::string> ConnectProxy::targets() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->targets;
}

} // namespace kelvo::test
