// Builds tar archives header by header, including the malformed and hostile
// ones no tar program writes, and gzip-compresses them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brevanto::testing {

struct TarHeader {
  std::string name;
  char type = '0';
  uint64_t size = 0;  // the size field; the data written is given separately
  std::string link_name{};
  std::string prefix{};  // bytes 345 to 499, whatever the magic
  bool gnu_magic = false;
  bool v7 = false;  // no magic at all
  bool bad_checksum = false;
  std::optional<std::string> raw_size{};  // 12 bytes written as given
  std::optional<uint32_t> mode{};         // 0755 for directories, 0644 otherwise
  uint32_t uid = 1000;                    // and the same gid
};

class TarBuilder {
 public:
  TarBuilder& header(const TarHeader& header, const std::string& data = "");
  TarBuilder& file(const std::string& name, const std::string& content = "");
  TarBuilder& dir(const std::string& name);
  TarBuilder& symlink(const std::string& name, const std::string& target);
  TarBuilder& hardlink(const std::string& name, const std::string& target);
  TarBuilder& special(const std::string& name, char type);
  // A pax extended header ('x', or 'g' for a global one) with these records.
  TarBuilder& pax(const std::vector<std::pair<std::string, std::string>>& records, char type = 'x');
  // A GNU long-name ('L') or long-link ('K') header.
  TarBuilder& gnu_long(char type, const std::string& text);
  // Two zero blocks.
  TarBuilder& end();
  TarBuilder& raw(const std::string& bytes);

  const std::string& bytes() const { return bytes_; }
  std::string gzipped() const;

 private:
  std::string bytes_;
};

std::string gzip(const std::string& bytes);
std::string tar_header_block(const TarHeader& header);

}  // namespace brevanto::testing
