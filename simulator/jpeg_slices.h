// A side compressed as the host reads it, cut into the scanner's hardware-JPEG slices.
#pragma once

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <jpeglib.h>

#include "simulator/wire.h"

namespace fenro::sim {

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

inline void OnJpegError(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); }

struct Slice {
  Bytes data;
  uint16_t info = 0;
  uint32_t lines = 0;
};

// One side compressed as the host reads it: lines are rendered and encoded one MCU row at a
// time, and the output is cut into the side's slices as soon as each is whole. With restart
// intervals, one slice per interval of 16 lines ending in an end-of-image marker in place of
// its restart marker; without, chunks of one segment. The last slice is left for the host to
// close.
class SliceEncoder {
 public:
  using LineFn = std::function<void(uint32_t y, uint8_t* row)>;
  SliceEncoder(LineFn line, uint32_t lineBytes, uint32_t width, uint32_t height, int nf, const uint8_t* qtables,
               uint32_t restartMcus, uint32_t chunk, bool keepFile)
      : line_(std::move(line)), restart_(restartMcus != 0), chunk_(std::max<uint32_t>(chunk, 1)),
        height_(height), keepFile_(keepFile), row_(std::max<size_t>(lineBytes, static_cast<size_t>(width) * nf)) {
    c_.err = jpeg_std_error(&err_.mgr);
    err_.mgr.error_exit = OnJpegError;
    if (setjmp(err_.jump)) {
      failed_ = true;
      return;
    }
    jpeg_create_compress(&c_);
    created_ = true;
    dest_.init_destination = [](j_compress_ptr) {};
    dest_.empty_output_buffer = [](j_compress_ptr c) -> boolean {
      auto* self = static_cast<SliceEncoder*>(c->client_data);
      self->Take(self->buffer_, sizeof self->buffer_);
      c->dest->next_output_byte = self->buffer_;
      c->dest->free_in_buffer = sizeof self->buffer_;
      return TRUE;
    };
    dest_.term_destination = [](j_compress_ptr) {};
    dest_.next_output_byte = buffer_;
    dest_.free_in_buffer = sizeof buffer_;
    c_.dest = &dest_;
    c_.client_data = this;
    c_.image_width = width;
    c_.image_height = height;
    c_.input_components = nf;
    c_.in_color_space = nf == 3 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&c_);
    unsigned int table[64];
    for (int t = 0; t < (nf == 3 ? 2 : 1); ++t) {
      for (int i = 0; i < 64; ++i) table[i] = qtables[64 * t + i];
      jpeg_add_quant_table(&c_, t, table, 100, TRUE);
    }
    for (int i = 0; i < c_.num_components; ++i) {
      c_.comp_info[i].h_samp_factor = 1;
      c_.comp_info[i].v_samp_factor = 1;
      c_.comp_info[i].quant_tbl_no = i == 0 ? 0 : 1;
      c_.comp_info[i].dc_tbl_no = i == 0 ? 0 : 1;
      c_.comp_info[i].ac_tbl_no = i == 0 ? 0 : 1;
    }
    c_.restart_interval = restartMcus;
    c_.optimize_coding = FALSE;
    jpeg_start_compress(&c_, TRUE);
  }
  ~SliceEncoder() {
    if (created_) jpeg_destroy_compress(&c_);
  }
  SliceEncoder(const SliceEncoder&) = delete;
  SliceEncoder& operator=(const SliceEncoder&) = delete;

  // The next slice; nullopt after the last (or when the encoder failed).
  std::optional<Slice> Next() {
    while (!failed_ && !done_) {
      if (inData_) {
        if (restart_) {
          for (; scanAt_ + 1 < out_.size(); ++scanAt_) {
            if (out_[scanAt_] == 0xFF && out_[scanAt_ + 1] >= 0xD0 && out_[scanAt_ + 1] <= 0xD7) {
              Slice s = Cut(scanAt_, 0x2, 16);
              out_.erase(out_.begin(), out_.begin() + 2);  // the restart marker
              s.data.push_back(0xFF);
              s.data.push_back(0xD9);
              return s;
            }
          }
        } else if (out_.size() > chunk_ + (finished_ ? 2 : 0)) {
          // A chunk counts the lines encoded so far, leaving at least one for the last.
          const uint32_t upTo = std::min(finished_ ? height_ : c_.next_scanline, height_ - 1);
          return Cut(chunk_, 0, upTo > given_ ? upTo - given_ : 0);
        }
        if (finished_) {
          done_ = true;
          return Cut(out_.size() - 2, 0x4, height_ - given_);  // the end-of-image marker stays out
        }
      }
      Feed();
    }
    return std::nullopt;
  }
  // Every byte the side encoded so far: the whole JPEG file once the last slice was made.
  Bytes TakeFile() { return std::move(file_); }
  bool Done() const { return done_; }

 private:
  // The first `n` bytes of the data as a slice.
  Slice Cut(size_t n, uint16_t info, uint32_t lines) {
    Slice s;
    s.data.assign(out_.begin(), out_.begin() + static_cast<long>(n));
    out_.erase(out_.begin(), out_.begin() + static_cast<long>(n));
    s.info = info;
    s.lines = lines;
    given_ += lines;
    scanAt_ = 0;
    return s;
  }

  // One more MCU row of lines, or the end of the image; then what it wrote.
  void Feed() {
    if (setjmp(err_.jump)) {
      failed_ = true;
      return;
    }
    if (c_.next_scanline < height_) {
      for (int k = 0; k < 8 && c_.next_scanline < height_; ++k) {
        line_(c_.next_scanline, row_.data());
        JSAMPROW r = row_.data();
        jpeg_write_scanlines(&c_, &r, 1);
      }
    } else {
      jpeg_finish_compress(&c_);
      finished_ = true;
    }
    Take(buffer_, sizeof buffer_ - dest_.free_in_buffer);
    dest_.next_output_byte = buffer_;
    dest_.free_in_buffer = sizeof buffer_;
  }

  void Take(const uint8_t* p, size_t n) {
    if (keepFile_) file_.insert(file_.end(), p, p + n);
    out_.insert(out_.end(), p, p + n);
    if (inData_) return;
    // The headers stay out of the slices: the data begins after the scan header.
    size_t q = 2;
    while (q + 4 <= out_.size() && out_[q] == 0xFF) {
      const size_t len = static_cast<size_t>(out_[q + 2]) << 8 | out_[q + 3];
      if (out_[q + 1] == 0xDA) {
        if (q + 2 + len <= out_.size()) {
          out_.erase(out_.begin(), out_.begin() + static_cast<long>(q + 2 + len));
          inData_ = true;
        }
        break;
      }
      q += 2 + len;
    }
  }

  LineFn line_;
  bool restart_;
  uint32_t chunk_;
  uint32_t height_;
  bool keepFile_;
  std::vector<uint8_t> row_;
  jpeg_compress_struct c_{};
  JpegError err_{};
  jpeg_destination_mgr dest_{};
  uint8_t buffer_[16384];
  bool created_ = false, failed_ = false, finished_ = false, done_ = false;
  Bytes out_;  // encoded bytes not yet given out as slices (the headers first)
  bool inData_ = false;  // the headers are gone from out_
  size_t scanAt_ = 0;  // where the search for the next restart marker goes on
  uint32_t given_ = 0;  // lines given with the slices so far
  Bytes file_;
};

}  // namespace fenro::sim
