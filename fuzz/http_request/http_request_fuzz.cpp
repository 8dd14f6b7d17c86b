// What a client sends to a listener (web UI, bootstrap page, tunnel stream), through the
// serving loop on an in-memory stream with small bounds: no crash, no hang, no request handed
// on with a body past its bound, and every answer begins with a status line. The first byte
// sets how many bytes each read returns, so framing is split at every place.
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/httpd/serve_stream.h"

namespace {

class MemoryStream {
 public:
  MemoryStream(std::string_view in, size_t step) : in_(in), step_(step) {}

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    if (in_.empty()) {
      ec = boost::asio::error::eof;
      return 0;
    }
    const size_t n = boost::asio::buffer_copy(
        buffers, boost::asio::buffer(in_.data(), std::min(step_, in_.size())));
    in_.remove_prefix(n);
    return n;
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    const size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    size_t n = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b = *it;
      out_.append(static_cast<const char*>(b.data()), b.size());
      n += b.size();
    }
    return n;
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    return write_some(buffers, ec);
  }
  const std::string& out() const { return out_; }

 private:
  std::string_view in_;
  size_t step_;
  std::string out_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrook;
  if (size == 0) return 0;
  httpd::Options opts;
  opts.maxHeaderBytes = 1024;
  opts.maxBodyBytes = 4096;
  MemoryStream s(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1),
                 size_t(data[0] % 64) + 1);
  httpd::NoConnControl ctl;
  const httpd::Handler handler = [&](httpd::Request& req, httpd::Response& res) {
    if (req.body.size() > opts.maxBodyBytes) std::abort();
    res.body = req.path;
  };
  httpd::ServeStream(s, httpd::ConnInfo{}, handler, opts, ctl);
  if (!s.out().empty() && !s.out().starts_with("HTTP/1.")) std::abort();
  return 0;
}
