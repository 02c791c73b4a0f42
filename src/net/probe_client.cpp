/*
 * Sends one request over TCP and gathers what comes back until the peer closes, an error occurs,
 * the size cap is reached or the time is up. Connect, write and read form a chain in which each
 * handler starts the next step, all on the calling thread inside run_for. Finish ends the chain;
 * no work is left then, so run_for returns before its bound.
 */
#include "net/probe_client.h"

#include <asio.hpp>

namespace net {
namespace {

std::string BoundText(std::chrono::milliseconds bound) {
  return "no answer within " + std::to_string(bound.count()) + " ms";
}

// One exchange's state, driven by the io_context's handlers on the calling thread.
struct Exchange {
  explicit Exchange(asio::io_context& io) : socket(io) {}
  asio::ip::tcp::socket socket;
  std::string request;
  std::string buffer = std::string(4096, '\0');
  ProbeAnswer answer;
  bool done = false;

  void Finish(const std::string& error) {
    answer.error = error;
    done = true;
  }

  void Read() {
    socket.async_read_some(asio::buffer(buffer), [this](asio::error_code ec, size_t n) {
      // Appended before the checks, so that bytes already received are kept whatever ends the
      // exchange.
      answer.response.append(buffer, 0, n);
      if (ec == asio::error::eof) return Finish("");
      if (ec) return Finish(ec.message());
      if (answer.response.size() >= kMaxProbeAnswer) return Finish("the answer is too long");
      Read();
    });
  }

  void Start(const asio::ip::tcp::endpoint& endpoint) {
    socket.async_connect(endpoint, [this](asio::error_code ec) {
      if (ec) return Finish(ec.message());
      answer.connected = true;
      asio::async_write(socket, asio::buffer(request), [this](asio::error_code written, size_t) {
        if (written) return Finish(written.message());
        Read();
      });
    });
  }
};

}  // namespace

ProbeAnswer AskOnce(const std::string& address, uint16_t port, std::string_view request,
                    std::chrono::milliseconds bound) {
  asio::error_code ec;
  const asio::ip::address ip = asio::ip::make_address(address, ec);
  if (ec) return ProbeAnswer{false, "\"" + address + "\" is no IP address", ""};
  asio::io_context io;
  // Made after io, which its socket needs until it is destroyed. The handlers hold its address, so
  // it must stay in place while io runs.
  Exchange exchange(io);
  exchange.request = std::string(request);
  exchange.Start(asio::ip::tcp::endpoint(ip, port));
  io.run_for(bound);
  // A peer that answers but keeps the connection open ends here too: its bytes stay in the
  // response, beside the error.
  if (!exchange.done) {
    exchange.socket.close(ec);
    exchange.Finish(BoundText(bound));
  }
  return exchange.answer;
}

}  // namespace net
