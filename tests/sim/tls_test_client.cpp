/*
 * Speaks HTTP/1.1 and WebSocket over one blocking TLS connection to a server on the loopback
 * address. After connect, request and upgrade write a request and leave the reply to read_http;
 * once upgraded, read_frame takes frames off the same connection. Reading goes through fill, which
 * appends decrypted bytes to buffer_, and the parsers cut complete messages from its front. What
 * is left over stays for the next call, so a frame that arrives together with the 101 reply is
 * kept. A timeout is turned into a deadline shared by all the reads of one reply or message.
 */
#include "tls_test_client.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <random>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace alpha::sim::testing {

namespace {

std::string lower(std::string s) {
  // tolower is undefined for negative values, so a char goes through unsigned char first.
  for (auto& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Clamped at 0 because poll takes a negative timeout as "wait forever". With 0 it looks once and
// returns.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                  deadline - std::chrono::steady_clock::now())
                  .count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// Names are compared without regard to case, so "content-length" is found as "Content-Length".
// With duplicates the first one wins.
std::optional<std::string> HttpResult::header(const std::string& name) const {
  auto want = lower(name);
  for (const auto& [n, v] : headers) {
    if (lower(n) == want)
      return v;
  }
  return std::nullopt;
}

// Keeps the OpenSSL types out of the header. A null pointer or an fd of -1 means there is nothing
// to release.
struct TlsClient::State {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  int fd = -1;
};

TlsClient::TlsClient() : s_(new State) {}

TlsClient::~TlsClient() {
  close();
  delete s_;
}

// Can be called at any time and repeatedly, since each handle is reset once released. SSL_set_fd
// leaves the socket's ownership with the caller, so the fd is closed separately from the SSL
// object.
void TlsClient::close() {
  if (s_->ssl) {
    SSL_free(s_->ssl);
    s_->ssl = nullptr;
  }
  if (s_->ctx) {
    SSL_CTX_free(s_->ctx);
    s_->ctx = nullptr;
  }
  if (s_->fd >= 0) {
    ::close(s_->fd);
    s_->fd = -1;
  }
  // Bytes left from the old connection would otherwise be parsed as the start of the next one's
  // first reply.
  buffer_.clear();
}

bool TlsClient::connect(const std::string& host, unsigned short port, const std::string& ca_file,
                        std::string* error) {
  close();
  // Reports the step that failed plus the first queued OpenSSL error, if there is one. The queue
  // is then emptied, because SSL_get_error also looks at it and would misjudge a later call. The
  // half-built connection is torn down.
  auto fail = [&](const std::string& what) {
    if (error) {
      char buf[256] = {0};
      unsigned long code = ERR_get_error();
      if (code)
        ERR_error_string_n(code, buf, sizeof buf);
      *error = what + (code ? std::string(": ") + buf : std::string());
    }
    ERR_clear_error();
    close();
    return false;
  };
  s_->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s_->fd < 0)
    return fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::connect(s_->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fail("connect");
  }
  // Sends small writes at once instead of holding them back for an earlier acknowledgement.
  int one = 1;
  ::setsockopt(s_->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  s_->ctx = SSL_CTX_new(TLS_client_method());
  if (!s_->ctx)
    return fail("SSL_CTX_new");
  SSL_CTX_set_verify(s_->ctx, SSL_VERIFY_PEER, nullptr);
  if (ca_file.empty() || SSL_CTX_load_verify_locations(s_->ctx, ca_file.c_str(), nullptr) != 1) {
    SSL_CTX_set_default_verify_paths(s_->ctx);
  }
  s_->ssl = SSL_new(s_->ctx);
  if (!s_->ssl)
    return fail("SSL_new");
  SSL_set_fd(s_->ssl, s_->fd);
  X509_VERIFY_PARAM* param = SSL_get0_param(s_->ssl);
  in6_addr tmp6{};
  in_addr tmp4{};
  // An address is matched against the certificate's IP entries and a name against its DNS names.
  // SNI is sent for names alone, as the standard does not allow addresses there. Both must be set
  // before the handshake, which does the checking.
  bool is_ip = ::inet_pton(AF_INET, host.c_str(), &tmp4) == 1 ||
               ::inet_pton(AF_INET6, host.c_str(), &tmp6) == 1;
  if (is_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    SSL_set_tlsext_host_name(s_->ssl, host.c_str());
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  }
  if (SSL_connect(s_->ssl) != 1)
    return fail("TLS handshake");
  // Value of the Host header for later requests, such as "localhost:8443".
  host_ = host + ":" + std::to_string(port);
  return true;
}

bool TlsClient::write_all(const std::string& data) {
  if (!s_->ssl)
    return false;
  std::size_t done = 0;
  while (done < data.size()) {
    int n = SSL_write(s_->ssl, data.data() + done, static_cast<int>(data.size() - done));
    if (n <= 0)
      return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool TlsClient::send_raw(const std::string& bytes) {
  return write_all(bytes);
}

TlsClient::ReadStatus TlsClient::fill(std::chrono::steady_clock::time_point deadline) {
  if (!s_->ssl)
    return ReadStatus::Error;
  for (;;) {
    // Bytes that OpenSSL has already decrypted no longer make the socket readable, so poll could
    // time out although data is at hand. It is skipped while any are pending.
    if (SSL_pending(s_->ssl) == 0) {
      pollfd p{s_->fd, POLLIN, 0};
      int rc = ::poll(&p, 1, remaining_ms(deadline));
      if (rc == 0)
        return ReadStatus::Timeout;
      if (rc < 0)
        return ReadStatus::Error;
    }
    char buf[16384];
    int n = SSL_read(s_->ssl, buf, sizeof buf);
    if (n > 0) {
      buffer_.append(buf, static_cast<std::size_t>(n));
      return ReadStatus::Ok;
    }
    int err = SSL_get_error(s_->ssl, n);
    if (err == SSL_ERROR_WANT_READ) {
      if (std::chrono::steady_clock::now() >= deadline)
        return ReadStatus::Timeout;
      continue;
    }
    ERR_clear_error();
    // Eof means the peer ended TLS properly. A connection dropped without that notice comes out as
    // Error.
    return err == SSL_ERROR_ZERO_RETURN ? ReadStatus::Eof : ReadStatus::Error;
  }
}

std::optional<HttpResult> TlsClient::read_http(std::chrono::steady_clock::time_point deadline) {
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (fill(deadline) != ReadStatus::Ok)
      return std::nullopt;
  }
  HttpResult r;
  std::string head = buffer_.substr(0, end);
  buffer_.erase(0, end + 4);
  auto line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  // The code starts after the first space: "HTTP/1.1 404 Not Found" gives 404, as atoi stops at
  // the next space.
  auto sp = status_line.find(' ');
  if (sp == std::string::npos)
    return std::nullopt;
  r.status = std::atoi(status_line.c_str() + sp + 1);
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto next = head.find("\r\n", pos);
    std::string line = head.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ')
        value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
    }
    if (next == std::string::npos)
      break;
    pos = next + 2;
  }
  // Without Content-Length the body is taken as empty, and any bytes after the head stay in
  // buffer_.
  std::size_t length = 0;
  if (auto cl = r.header("Content-Length"))
    length = std::stoul(*cl);
  // A 101 reply has no body; what follows in buffer_ already belongs to the WebSocket.
  if (r.status == 101)
    return r;
  while (buffer_.size() < length) {
    if (fill(deadline) != ReadStatus::Ok)
      return std::nullopt;
  }
  r.body = buffer_.substr(0, length);
  buffer_.erase(0, length);
  return r;
}

std::optional<HttpResult> TlsClient::request(
    const std::string& method, const std::string& target, const std::string& body,
    const std::vector<std::pair<std::string, std::string>>& headers,
    std::chrono::milliseconds timeout) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + host_ + "\r\n";
  for (const auto& [n, v] : headers)
    req += n + ": " + v + "\r\n";
  // A POST states its length even when the body is empty, so the server knows that nothing
  // follows.
  if (!body.empty() || method == "POST") {
    req +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  if (!write_all(req))
    return std::nullopt;
  return read_http(std::chrono::steady_clock::now() + timeout);
}

bool TlsClient::upgrade(const std::string& target, HttpResult* refusal,
                        std::chrono::milliseconds timeout) {
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + host_ +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                    "Sec-WebSocket-Version: 13\r\n\r\n";
  if (!write_all(req))
    return false;
  auto r = read_http(std::chrono::steady_clock::now() + timeout);
  if (!r)
    return false;
  // A refusal is handed over for the caller to inspect. It stays untouched when no reply came at
  // all.
  if (r->status != 101) {
    if (refusal)
      *refusal = *r;
    return false;
  }
  return true;
}

namespace {

std::string make_frame(int opcode, const std::string& payload, bool masked) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  std::size_t n = payload.size();
  char mask_bit = masked ? static_cast<char>(0x80) : 0;
  // Lengths below 126 fit the second byte; 126 and 127 announce a length of 2 or 8 bytes, highest
  // byte first. A payload of 300 bytes gives 126, 0x01, 0x2C.
  if (n < 126) {
    f.push_back(static_cast<char>(mask_bit | static_cast<char>(n)));
  } else if (n < 65536) {
    f.push_back(static_cast<char>(mask_bit | 126));
    f.push_back(static_cast<char>((n >> 8) & 0xff));
    f.push_back(static_cast<char>(n & 0xff));
  } else {
    f.push_back(static_cast<char>(mask_bit | 127));
    for (int i = 7; i >= 0; --i)
      f.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  }
  if (!masked)
    return f + payload;
  // The fixed seed gives the same sequence of masking keys on every run.
  static thread_local std::mt19937 rng(12345);
  std::array<char, 4> key{};
  for (auto& k : key)
    k = static_cast<char>(rng() & 0xff);
  f.append(key.data(), 4);
  for (std::size_t i = 0; i < n; ++i)
    f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  return f;
}

}  // namespace

bool TlsClient::send_text(const std::string& text) {
  return write_all(make_frame(1, text, true));
}

bool TlsClient::send_binary_garbage() {
  return write_all(make_frame(2, "garbage", false));
}

Frame TlsClient::read_frame(std::chrono::milliseconds timeout) {
  // One deadline covers the whole message, with its fragments and any pings in between.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string message;
  for (;;) {
    while (buffer_.size() < 2) {
      auto st = fill(deadline);
      if (st == ReadStatus::Timeout)
        return {FrameStatus::Timeout, {}};
      if (st == ReadStatus::Eof)
        return {FrameStatus::Closed, {}};
      if (st != ReadStatus::Ok)
        return {FrameStatus::Error, {}};
    }
    auto b0 = static_cast<unsigned char>(buffer_[0]);
    auto b1 = static_cast<unsigned char>(buffer_[1]);
    std::size_t header = 2;
    std::uint64_t len = b1 & 0x7f;
    // The header size must be known before the payload can be located: 2 bytes, 4 or 10 with a
    // longer length, and 4 more for a masking key.
    if (len == 126)
      header = 4;
    if (len == 127)
      header = 10;
    if (b1 & 0x80)
      header += 4;
    while (buffer_.size() < header) {
      auto st = fill(deadline);
      if (st == ReadStatus::Timeout)
        return {FrameStatus::Timeout, {}};
      if (st != ReadStatus::Ok)
        return {FrameStatus::Closed, {}};
    }
    if (len == 126) {
      len = (static_cast<unsigned char>(buffer_[2]) << 8) | static_cast<unsigned char>(buffer_[3]);
    } else if (len == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i)
        len = (len << 8) | static_cast<unsigned char>(buffer_[2 + i]);
    }
    // The frame leaves buffer_ only when it is complete, so after a timeout here the next call
    // starts again at the same frame.
    while (buffer_.size() < header + len) {
      auto st = fill(deadline);
      if (st == ReadStatus::Timeout)
        return {FrameStatus::Timeout, {}};
      if (st != ReadStatus::Ok)
        return {FrameStatus::Closed, {}};
    }
    std::string payload = buffer_.substr(header, len);
    buffer_.erase(0, header + len);
    int opcode = b0 & 0x0f;
    bool fin = (b0 & 0x80) != 0;
    // Answers with the peer's status code, the first two bytes of the payload, or with an empty
    // frame if there was none.
    if (opcode == 8) {
      write_all(make_frame(8, payload.substr(0, 2), true));
      return {FrameStatus::Closed, payload};
    }
    // Pings are answered with their own payload and the wait goes on. They may arrive between
    // fragments, so message is kept.
    if (opcode == 9) {
      write_all(make_frame(10, payload, true));
      continue;
    }
    if (opcode == 10)
      continue;
    message += payload;
    if (fin)
      return {FrameStatus::Text, message};
  }
}

bool TlsClient::wait_closed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto f = read_frame(std::chrono::milliseconds(remaining_ms(deadline)));
    // Error counts as closed too, because a peer that drops the connection without ending TLS is
    // reported that way.
    if (f.status == FrameStatus::Closed || f.status == FrameStatus::Error)
      return true;
    if (f.status == FrameStatus::Timeout)
      return false;
  }
}

std::pair<int, std::string> run_command(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p)
    return {-1, {}};
  char buf[4096];
  std::size_t n;
  // Output is drained to its end before pclose waits for the command, which could otherwise block
  // on a full pipe. Standard error is not captured.
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
    out.append(buf, n);
  int status = ::pclose(p);
  // A command ended by a signal has no exit status and gives -1, as a failed popen does.
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return {code, out};
}

}  // namespace alpha::sim::testing
