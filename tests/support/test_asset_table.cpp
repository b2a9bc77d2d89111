/*
 * Compresses each file at construction and builds one entry per file; walking the map gives the
 * entries their key order.
 */
#include "support/test_asset_table.hpp"

#include <brotli/encode.h>

#include <stdexcept>

namespace sorvin::test {

TestAssetTable::TestAssetTable(std::map<std::string, std::string> files) : files_(std::move(files)) {
  compressed_.reserve(files_.size());
  for (const auto& [key, bytes] : files_) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
    // Goes in as the buffer's capacity and comes back as the compressed length, to which `out` is
    // then cut.
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const std::uint8_t*>(bytes.data()), &size, out.data())) {
      throw std::runtime_error("brotli could not compress " + key);
    }
    out.resize(size);
    compressed_.push_back(std::move(out));
    // Refers to the stored buffer, since `out` ends with this iteration.
    entries_.push_back(shell::EmbeddedAsset{key, compressed_.back(), bytes.size()});
  }
}

}  // namespace sorvin::test
