// Everything the transport parses from a peer: frames, answer headers, gzip
// bodies, URLs and cookie-jar text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "net/net_state.h"
#include "net/socket_http.h"
#include "net/web_request.h"
#include "net/websocket.h"

// Runs each parser over the same bytes from the start, so one input serves in turn as frames, an
// answer head, a gzip body, a URL and jar text. The results are dropped.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  mirvo::net_state().diag = nullptr;
  std::string_view input(reinterpret_cast<const char*>(data), size);

  std::size_t pos = 0;
  mirvo::FrameReadFn read = [&](char* out, std::size_t n) {
    // pos never exceeds input.size(), so the subtraction cannot wrap. A read longer than the rest
    // fails whole and copies nothing.
    if (n > input.size() - pos) return mirvo::kNetSocketError;
    std::memcpy(out, input.data() + pos, n);
    pos += n;
    return mirvo::kNetOk;
  };
  mirvo::WebSocketFrame frame;
  while (mirvo::websocket_read_frame(read, frame, 1 << 16) == mirvo::kNetOk) {
  }

  mirvo::HttpResponseHead head;
  mirvo::parse_response_head(input, head);

  std::string out;
  mirvo::inflate_if_gzip(input, out, 1 << 20, 1 << 24);

  std::string host, path;
  mirvo::url_host(input, host, 255);
  mirvo::url_path(input, path);
  mirvo::url_port(input);
  mirvo::jar_data_ticket(input);
  return 0;
}
