/*
 * Builds tar archives in memory as 512-byte blocks. tar_header_block lays out one header from a
 * TarHeader field by field, and TarBuilder appends each header block with its data, padded to
 * whole blocks, to one growing byte string. Each convenience method (file, dir, links, special,
 * pax, GNU long names) fills a TarHeader and goes through header(), so every entry takes the same
 * path. end() adds the two zero blocks, raw() appends bytes unchecked, and gzip() compresses the
 * finished bytes in one deflate call.
 */
#include "support/tar_builder.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace brevanto::testing {

namespace {

constexpr size_t kBlock = 512;

// Copies at most `length` bytes, so longer text is cut to the field; a shorter one leaves the
// block's zeros after it.
void put(std::string& block, size_t offset, size_t length, const std::string& text) {
  std::memcpy(block.data() + offset, text.data(), std::min(length, text.size()));
}

// Zero-padded to width-1 octal digits plus a NUL, e.g. 0644 at width 8 gives "0000644" and NUL; a
// value needing more digits is cut by put() to its leading ones.
std::string octal(uint64_t value, size_t width) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(value));
  return std::string(buffer) + '\0';
}

std::string padded(const std::string& data) {
  std::string out = data;
  // Rounds up to a whole block: 700 bytes become 1024, and empty data adds nothing.
  out.resize((data.size() + kBlock - 1) / kBlock * kBlock, '\0');
  return out;
}

}  // namespace

std::string tar_header_block(const TarHeader& h) {
  std::string block(kBlock, '\0');
  put(block, 0, 100, h.name);
  put(block, 100, 8, octal(h.mode.value_or(h.type == '5' ? 0755 : 0644), 8));
  put(block, 108, 8, octal(h.uid, 8));
  put(block, 116, 8, octal(h.uid, 8));
  put(block, 124, 12, h.raw_size ? *h.raw_size : octal(h.size, 12));
  // A fixed modification time, so the same calls always give the same bytes.
  put(block, 136, 12, octal(1700000000, 12));
  block[156] = h.type;
  put(block, 157, 100, h.link_name);
  if (!h.v7) {
    // The literal is split so the "00" version stays two digit characters instead of joining the
    // preceding \0 into one octal escape.
    put(block, 257, 8, h.gnu_magic ? std::string("ustar  \0", 8) : std::string("ustar\0" "00", 8));
    put(block, 265, 32, "user");
    put(block, 297, 32, "user");
    put(block, 345, 155, h.prefix);
  }
  // The checksum is summed with its own eight bytes counted as blanks, as tar readers check it.
  std::memset(block.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : block) sum += c;
  // Off by one from the true sum, for headers a reader must reject.
  if (h.bad_checksum) ++sum;
  char checksum[8];
  std::snprintf(checksum, sizeof checksum, "%06o", sum);
  std::memcpy(block.data() + 148, checksum, 7);  // six digits and a NUL, then the blank
  return block;
}

TarBuilder& TarBuilder::header(const TarHeader& h, const std::string& data) {
  bytes_ += tar_header_block(h);
  bytes_ += padded(data);
  return *this;
}

TarBuilder& TarBuilder::file(const std::string& name, const std::string& content) {
  return header(TarHeader{.name = name, .type = '0', .size = content.size()}, content);
}
TarBuilder& TarBuilder::dir(const std::string& name) { return header(TarHeader{.name = name, .type = '5'}); }
TarBuilder& TarBuilder::symlink(const std::string& name, const std::string& target) {
  return header(TarHeader{.name = name, .type = '2', .link_name = target});
}
TarBuilder& TarBuilder::hardlink(const std::string& name, const std::string& target) {
  return header(TarHeader{.name = name, .type = '1', .link_name = target});
}
TarBuilder& TarBuilder::special(const std::string& name, char type) {
  return header(TarHeader{.name = name, .type = type});
}

TarBuilder& TarBuilder::pax(const std::vector<std::pair<std::string, std::string>>& records, char type) {
  std::string payload;
  for (const auto& [key, value] : records) {
    // Each record is "LENGTH key=value\n", where LENGTH counts itself: for a 98-byte body, 99
    // gives 2+98=100, 100 gives 3+98=101, and 101 fits.
    std::string body = " " + key + "=" + value + "\n";
    // The length counts its own digits.
    size_t length = body.size() + 1;
    while (std::to_string(length).size() + body.size() != length) ++length;
    payload += std::to_string(length) + body;
  }
  return header(TarHeader{.name = "PaxHeaders/x", .type = type, .size = payload.size()}, payload);
}

TarBuilder& TarBuilder::gnu_long(char type, const std::string& text) {
  // The size field counts the trailing NUL.
  std::string payload = text + '\0';
  return header(TarHeader{.name = "././@LongLink", .type = type, .size = payload.size(), .gnu_magic = true}, payload);
}

TarBuilder& TarBuilder::end() {
  bytes_ += std::string(2 * kBlock, '\0');
  return *this;
}

TarBuilder& TarBuilder::raw(const std::string& bytes) {
  bytes_ += bytes;
  return *this;
}

std::string TarBuilder::gzipped() const { return gzip(bytes_); }

std::string gzip(const std::string& bytes) {
  z_stream zs{};
  // 16 + MAX_WBITS asks zlib for a gzip wrapper rather than a zlib one.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // deflateBound plus slack lets a single Z_FINISH call write the whole stream, so no output loop
  // is needed.
  std::string out(deflateBound(&zs, bytes.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

}  // namespace brevanto::testing
