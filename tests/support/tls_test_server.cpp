/*
 * Runs a loopback HTTP/1.1 server, over TLS when given a certificate, and answers requests through
 * a replaceable handler. The constructor binds the socket and starts an accept thread, which gives
 * each connection its own thread. That thread reads requests in turn through a plain-or-TLS
 * stream, records each one, calls the handler and writes the reply. The mutex guards the handler,
 * the request record and the list of open sockets. Destruction stops the accept thread first, then
 * wakes and joins the connection threads.
 */
#include "support/tls_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

namespace alpha::test {
namespace {

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    default:
      return "Status";
  }
}

bool same_name(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Byte stream over a socket, plain or TLS.
class Stream {
 public:
  // Borrows the descriptor: SSL_set_fd does not make SSL_free close it, so the caller still has
  // to. A null context leaves ssl_ null, which selects plain socket calls throughout.
  Stream(int fd, SSL_CTX* ctx) : fd_(fd) {
    if (ctx != nullptr) {
      ssl_ = SSL_new(ctx);
      SSL_set_fd(ssl_, fd);
    }
  }
  ~Stream() {
    if (ssl_ != nullptr)
      SSL_free(ssl_);
  }
  bool handshake() {
    if (ssl_ == nullptr)
      return true;
    bool ok = SSL_accept(ssl_) == 1;
    // OpenSSL keeps its error queue per thread, so failures are cleared here rather than left for
    // later calls on this thread.
    ERR_clear_error();
    return ok;
  }
  long read(char* buf, int len) {
    if (ssl_ == nullptr)
      return ::recv(fd_, buf, static_cast<size_t>(len), 0);
    int n = SSL_read(ssl_, buf, len);
    ERR_clear_error();
    return n;
  }
  bool write(const std::string& data) {
    size_t done = 0;
    // Either call may accept only part of the data, so the loop resumes at the first unsent byte.
    while (done < data.size()) {
      long n = ssl_ != nullptr
                   ? SSL_write(ssl_, data.data() + done, static_cast<int>(data.size() - done))
                   : ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) {
        ERR_clear_error();
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }
  void close_notify() {
    if (ssl_ != nullptr)
      SSL_shutdown(ssl_);
    ERR_clear_error();
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
};

}  // namespace

TlsTestServer::TlsTestServer(PemPair identity, Handler handler)
    : identity_(std::move(identity)), handler_(std::move(handler)) {
  // MSG_NOSIGNAL covers only the plain send; SSL_write takes no such flag and relies on this
  // process-wide setting.
  std::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the test
  if (!identity_.certificate.empty()) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(identity_.certificate.data(),
                              static_cast<int>(identity_.certificate.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(identity_.private_key.data(),
                              static_cast<int>(identity_.private_key.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1 &&
              SSL_CTX_use_PrivateKey(ctx, key) == 1;
    // The context holds its own references after a successful use call, so these are released on
    // both paths. Both free functions accept null.
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) {
      SSL_CTX_free(ctx);
      throw std::runtime_error("test server: bad identity");
    }
    ssl_ctx_ = ctx;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // The port stays zero, so the kernel picks a free one at bind; getsockname then writes it back
  // into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_fd_);
    if (ssl_ctx_ != nullptr)
      SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
    throw std::runtime_error("test server: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, because the new thread uses the listening socket and the TLS context at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

TlsTestServer::~TlsTestServer() {
  // Set before the shutdown, so that when accept4 fails the accept loop sees the flag and returns
  // instead of retrying.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Once this join returns, no thread can be added to threads_, so the loop below can walk it
  // without the lock.
  acceptor_.join();
  ::close(listen_fd_);
  {
    std::lock_guard lock(mutex_);
    // Shutting the sockets down wakes threads blocked in a read. The lock is released before the
    // joins, since each serve call needs it to finish.
    for (int fd : open_fds_)
      ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_)
    t.join();
  if (ssl_ctx_ != nullptr)
    SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::vector<TestRequest> TlsTestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void TlsTestServer::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

TestResponse TlsTestServer::handle(const TestRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    // The handler is copied so it runs outside the lock: slow handlers do not hold up other
    // connections, and a handler may itself call requests() or set_handler().
    handler = handler_;
  }
  return handler(request);
}

void TlsTestServer::accept_loop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_)
        return;
      continue;
    }
    int connection = ++connections_;
    std::lock_guard lock(mutex_);
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd, connection] { serve(fd, connection); });
  }
}

void TlsTestServer::serve(int fd, int connection) {
  {
    Stream stream(fd, static_cast<SSL_CTX*>(ssl_ctx_));
    std::string buffer;
    char chunk[16384];
    bool open = stream.handshake();
    while (open && !stopping_) {
      // Head of the next request.
      size_t head_end;
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        long n = stream.read(chunk, sizeof(chunk));
        if (n <= 0) {
          open = false;
          break;
        }
        buffer.append(chunk, static_cast<size_t>(n));
      }
      if (!open)
        break;
      TestRequest request;
      request.connection = connection;
      std::string head = buffer.substr(0, head_end);
      // Drops the head and its four-byte blank-line terminator; body bytes that arrived in the
      // same read stay in the buffer.
      buffer.erase(0, head_end + 4);
      size_t line_end = head.find("\r\n");
      std::string request_line = head.substr(0, line_end);
      auto sp1 = request_line.find(' ');
      auto sp2 = request_line.rfind(' ');
      request.method = request_line.substr(0, sp1);
      // The target lies between the first and last space: "GET /a HTTP/1.1" gives sp1 = 3 and sp2
      // = 6, so two characters from index 4, "/a".
      request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t content_length = 0;
      // Headers start after the request line's CRLF, or at the end of the head when there are
      // none, which skips the loop.
      size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        if (end == std::string::npos)
          end = head.size();
        std::string line = head.substr(pos, end - pos);
        pos = end + 2;
        auto colon = line.find(':');
        if (colon == std::string::npos)
          continue;
        std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        if (same_name(name, "Content-Length"))
          content_length = std::stoul(value);
        request.headers.emplace_back(name, value);
      }
      while (buffer.size() < content_length) {
        long n = stream.read(chunk, sizeof(chunk));
        if (n <= 0) {
          open = false;
          break;
        }
        buffer.append(chunk, static_cast<size_t>(n));
      }
      if (!open)
        break;
      request.body = buffer.substr(0, content_length);
      // Bytes beyond the body belong to the next request and are kept for the next pass.
      buffer.erase(0, content_length);

      TestResponse response = handle(request);
      if (response.delay.count() > 0)
        std::this_thread::sleep_for(response.delay);
      // Leaves before anything is written, though the request is already recorded.
      if (response.drop)
        break;
      std::string out =
          "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
      for (const auto& [name, value] : response.headers)
        out += name + ": " + value + "\r\n";
      // Sent even for an empty body, so a keep-alive client knows where the reply ends.
      out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
      if (response.close)
        out += "Connection: close\r\n";
      out += "\r\n" + response.body;
      if (!stream.write(out) || response.close)
        open = false;
    }
    stream.close_notify();
  }
  // The stream's scope has ended, so the SSL object is freed before its descriptor closes.
  // Removing and closing under one lock keeps the destructor from shutting down a number the
  // system has since reused.
  std::lock_guard lock(mutex_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

}  // namespace alpha::test
