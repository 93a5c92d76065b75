// The HTTP client's handling of any answer: a loopback server sends the input
// as the raw answer (status line, headers, body) to every request; redirects,
// the 444 repeat, cookies and the body's conversion must all end cleanly.
// Requests that would leave this machine go to a proxy that is not there.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "FuzzSupport.h"
#include "LumenHttpRequest.h"

namespace {

class Server {
 public:
  Server() {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_fd, 16) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      std::abort();
    m_port = ntohs(addr.sin_port);
    std::thread([this] { Run(); }).detach();  // serves until the process ends
  }
  int port() const { return m_port; }
  void SetAnswer(std::string answer) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_answer = std::move(answer);
  }

 private:
  void Run() {
    for (;;) {
      const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // The request up to its blank line (bounded), then the answer, then the end.
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      std::string answer;
      {
        std::lock_guard<std::mutex> lock(m_lock);
        answer = m_answer;
      }
      ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }

  int m_fd = -1;
  int m_port = 0;
  std::mutex m_lock;
  std::string m_answer;
};

Server& TheServer() {
  static Server* server = [] {
    const std::string root = velofuzz::MachineRoot();
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
      ::setenv(name, "http://127.0.0.1:9", 1);
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    ::setenv("no_proxy", "127.0.0.1", 1);
    CLumenHttpRequest::SetCookieFile(root + "cookie.txt");
    CLumenHttpRequest::SetTimeouts(1000, 3000);
    return new Server();  // lives as long as its thread: to the end of the process
  }();
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Server& server = TheServer();
  server.SetAnswer(std::string(reinterpret_cast<const char*>(data), size));
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/uccserver/uccapi/user/login";
  CLumenHttpRequest request(url, "user_account=alice&password=secret");
  std::string response;
  request.sendCurlHttpRequest(true, response);
  CLumenHttpRequest get(url, "");
  get.sendCurlHttpRequest(false, response);
  return 0;
}
