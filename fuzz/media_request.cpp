// A page's request to the media relay: the HTTP request head as it arrives
// on the socket, read by the same parser the relay uses, then admitted or
// refused.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "app/media_request.h"

namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The target alone, with the relay's address as the one Host header.
  std::string_view host = "127.0.0.1:40000";
  std::string_view token = "0123456789abcdef0123456789abcdef0123456789abcdef";
  (void)tazu::app::mediaRequestSid(text, std::span(&host, 1), host, token);

  http::request_parser<http::empty_body> parser;
  parser.header_limit(8 * 1024);
  parser.eager(true);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(text.data(), text.size()), ec);
  if (ec || !parser.is_header_done()) return 0;
  const auto& req = parser.get();
  std::vector<std::string_view> hosts;
  for (const auto& f : req)
    if (f.name() == http::field::host) hosts.push_back(f.value());
  (void)tazu::app::mediaRequestSid(req.target(), hosts, host, token);
  return 0;
}
