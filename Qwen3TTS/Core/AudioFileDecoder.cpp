#include "Qwen3TTS/Core/AudioFileDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

namespace qwen3tts {

AudioFileDecoderError::AudioFileDecoderError(Kind kind, const std::string &message)
    : std::runtime_error(message)
    , kind_(kind) {}

namespace {

namespace fs = std::filesystem;
using Kind = AudioFileDecoderError::Kind;

std::string errorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// Playlist entries, external references and the like are never opened: the decoder reads the one
// file it was given.
int refuseNestedOpen(AVFormatContext *, AVIOContext **, const char *, int, AVDictionary **) {
  return AVERROR(EPERM);
}

// Source rates outside these bounds are refused: the resampler's tables grow with the rate ratio,
// so a forged header rate would cost gigabytes.
constexpr int lowestSourceRate = 1000;
constexpr int highestSourceRate = 768000;

// Problems are reported through exceptions; the libraries' own messages would only be noise on
// standard error.
void quietLibraries() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_FATAL); });
}

struct FormatCloser {
  void operator()(AVFormatContext *context) const { avformat_close_input(&context); }
};
struct InputCloser {
  void operator()(AVIOContext *input) const { avio_closep(&input); }
};
struct CodecCloser {
  void operator()(AVCodecContext *context) const { avcodec_free_context(&context); }
};
struct PacketCloser {
  void operator()(AVPacket *packet) const { av_packet_free(&packet); }
};
struct FrameCloser {
  void operator()(AVFrame *frame) const { av_frame_free(&frame); }
};
struct ResamplerCloser {
  void operator()(SwrContext *resampler) const { swr_free(&resampler); }
};

// An owned channel layout (custom orders allocate).
class ChannelLayout {
public:
  ChannelLayout() = default;
  ~ChannelLayout() { av_channel_layout_uninit(&layout_); }
  ChannelLayout(const ChannelLayout &) = delete;
  ChannelLayout &operator=(const ChannelLayout &) = delete;

  // The frame's layout; one without an order gets the standard layout for its channel count.
  void assignFrom(const AVChannelLayout &source) {
    av_channel_layout_uninit(&layout_);
    if (source.order == AV_CHANNEL_ORDER_UNSPEC) {
      av_channel_layout_default(&layout_, source.nb_channels);
    } else if (av_channel_layout_copy(&layout_, &source) < 0) {
      layout_ = {};
    }
  }
  void swap(ChannelLayout &other) noexcept { std::swap(layout_, other.layout_); }

  // FFmpeg takes layouts through non-const pointers even where it only reads them.
  AVChannelLayout *get() { return &layout_; }
  int channelCount() const { return layout_.nb_channels; }
  bool operator==(const ChannelLayout &other) const {
    return av_channel_layout_compare(&layout_, &other.layout_) == 0;
  }

private:
  AVChannelLayout layout_{};
};

template <typename Value> bool zeroNonFinite(Value *values, std::size_t count) {
  bool changed = false;
  for (std::size_t i = 0; i < count; ++i) {
    if (!std::isfinite(values[i])) {
      values[i] = 0;
      changed = true;
    }
  }
  return changed;
}

template <typename Value> bool holdsNonFinite(const Value *values, std::size_t count) {
  return std::any_of(values, values + count, [](Value value) { return !std::isfinite(value); });
}

// Replaces NaN and infinities in a decoded floating-point frame by 0 before resampling, where one
// of them would spread over the filter's length.
template <typename Value> void cleanPlanes(AVFrame *frame, int planes, std::size_t count) {
  bool damaged = false;
  for (int plane = 0; plane < planes && !damaged; ++plane) {
    damaged = holdsNonFinite(reinterpret_cast<const Value *>(frame->extended_data[plane]), count);
  }
  if (!damaged || av_frame_make_writable(frame) < 0) {
    return;
  }
  for (int plane = 0; plane < planes; ++plane) {
    zeroNonFinite(reinterpret_cast<Value *>(frame->extended_data[plane]), count);
  }
}

void cleanFrame(AVFrame *frame) {
  const auto format = static_cast<AVSampleFormat>(frame->format);
  const int channels = frame->ch_layout.nb_channels;
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  const int planes = planar ? channels : 1;
  const auto count =
      static_cast<std::size_t>(frame->nb_samples) * static_cast<std::size_t>(planar ? 1 : channels);
  switch (av_get_packed_sample_fmt(format)) {
  case AV_SAMPLE_FMT_FLT:
    cleanPlanes<float>(frame, planes, count);
    break;
  case AV_SAMPLE_FMT_DBL:
    cleanPlanes<double>(frame, planes, count);
    break;
  default:
    break;
  }
}

} // namespace

struct AudioFileDecoder::Stream {
  Stream(const fs::path &file, const Options &options);

  std::span<const float> next();

  // Decodes until some output is converted or the stream ends.
  void step();
  void readPacket();
  void convert(AVFrame *frame);
  void configureResampler(const AVFrame &frame);
  void flushResampler();
  void checkSourceRate(int rate) const {
    if (rate < lowestSourceRate || rate > highestSourceRate) {
      fail(Kind::conversionFailed, "a sample rate of " + std::to_string(rate) +
                                       " Hz is outside the supported " +
                                       std::to_string(lowestSourceRate) + " to " +
                                       std::to_string(highestSourceRate) + " Hz");
    }
  }
  // The part of `converted` that lies in the kept range.
  std::span<const float> keep();
  [[noreturn]] void fail(Kind kind, const std::string &problem) const {
    throw AudioFileDecoderError(kind, file.string() + ": " + problem);
  }

  fs::path file;
  Options options;
  std::unique_ptr<AVIOContext, InputCloser> input;
  std::unique_ptr<AVFormatContext, FormatCloser> format;
  std::unique_ptr<AVCodecContext, CodecCloser> codec;
  std::unique_ptr<AVPacket, PacketCloser> packet;
  std::unique_ptr<AVFrame, FrameCloser> frame;
  std::unique_ptr<SwrContext, ResamplerCloser> resampler;
  int streamIndex = -1;
  int outputRate = 0;

  // What the resampler was made for.
  ChannelLayout inputLayout;
  int inputRate = 0;
  int inputFormat = AV_SAMPLE_FMT_NONE;

  std::vector<float> converted;
  std::uint64_t position = 0; // output frames converted before `converted`
  std::uint64_t keptFrames = 0;
  bool draining = false;
  bool finished = false;
};

AudioFileDecoder::Stream::Stream(const fs::path &file, const Options &options)
    : file(file)
    , options(options) {
  quietLibraries();
  if (options.sampleRate && *options.sampleRate <= 0) {
    throw std::invalid_argument("AudioFileDecoder: the sample rate must be positive");
  }
  std::error_code error;
  if (!fs::is_regular_file(file, error)) {
    fail(Kind::unreadable, "not a regular file");
  }
  // The "file:" prefix keeps a name such as "http://x" a file name.
  AVIOContext *openedInput = nullptr;
  const std::string address = "file:" + file.string();
  if (const int result =
          avio_open2(&openedInput, address.c_str(), AVIO_FLAG_READ, nullptr, nullptr);
      result < 0) {
    fail(Kind::unreadable, errorText(result));
  }
  input.reset(openedInput);

  AVFormatContext *opened = avformat_alloc_context();
  if (opened == nullptr) {
    fail(Kind::readFailed, "out of memory");
  }
  opened->pb = input.get();
  opened->flags |= AVFMT_FLAG_CUSTOM_IO;
  opened->io_open = refuseNestedOpen;
  // No protocol at all for whatever the demuxer would open itself (a concatenation list's entries).
  AVDictionary *settings = nullptr;
  av_dict_set(&settings, "protocol_whitelist", "", 0);
  const int openResult = avformat_open_input(&opened, file.c_str(), nullptr, &settings);
  av_dict_free(&settings);
  if (openResult < 0) {
    fail(Kind::unreadable, errorText(openResult)); // `opened` is freed on failure
  }
  format.reset(opened);
  if (const int result = avformat_find_stream_info(format.get(), nullptr); result < 0) {
    fail(Kind::unreadable, errorText(result));
  }

  const AVCodec *decoder = nullptr;
  streamIndex = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
  if (streamIndex == AVERROR_STREAM_NOT_FOUND) {
    fail(Kind::unreadable, "no audio stream");
  }
  if (streamIndex < 0 || decoder == nullptr) {
    fail(Kind::unreadable, "no decoder for its audio stream");
  }
  for (unsigned index = 0; index < format->nb_streams; ++index) {
    if (static_cast<int>(index) != streamIndex) {
      format->streams[index]->discard = AVDISCARD_ALL;
    }
  }
  codec.reset(avcodec_alloc_context3(decoder));
  if (!codec) {
    fail(Kind::readFailed, "out of memory");
  }
  if (const int result =
          avcodec_parameters_to_context(codec.get(), format->streams[streamIndex]->codecpar);
      result < 0) {
    fail(Kind::unreadable, errorText(result));
  }
  if (const int result = avcodec_open2(codec.get(), decoder, nullptr); result < 0) {
    fail(Kind::unreadable, errorText(result));
  }
  outputRate = options.sampleRate.value_or(codec->sample_rate);
  if (codec->sample_rate <= 0) {
    fail(Kind::unreadable, "the audio stream has no sample rate");
  }
  checkSourceRate(codec->sample_rate);
  packet.reset(av_packet_alloc());
  frame.reset(av_frame_alloc());
  if (!packet || !frame) {
    fail(Kind::readFailed, "out of memory");
  }
}

std::span<const float> AudioFileDecoder::Stream::next() {
  while (!finished) {
    converted.clear();
    step();
    zeroNonFinite(converted.data(), converted.size());
    if (const auto kept = keep(); !kept.empty()) {
      return kept;
    }
  }
  return {};
}

void AudioFileDecoder::Stream::step() {
  const int result = avcodec_receive_frame(codec.get(), frame.get());
  if (result >= 0) {
    convert(frame.get());
    av_frame_unref(frame.get());
  } else if (result == AVERROR(ENOMEM)) {
    fail(Kind::readFailed, errorText(result));
  } else if (result == AVERROR_EOF || draining) {
    // Any other error while draining ends the stream too, so it always ends.
    flushResampler();
    finished = true;
  } else {
    // Wants input; a frame that failed to decode is skipped the same way.
    readPacket();
  }
}

void AudioFileDecoder::Stream::readPacket() {
  const int result = av_read_frame(format.get(), packet.get());
  if (result == AVERROR_EOF || result == AVERROR_INVALIDDATA) {
    // A damaged tail ends the stream; what was decoded before it is kept.
    avcodec_send_packet(codec.get(), nullptr);
    draining = true;
    return;
  }
  if (result < 0) {
    fail(Kind::readFailed, errorText(result));
  }
  if (packet->stream_index == streamIndex) {
    // A damaged packet is skipped, as players do.
    if (const int sent = avcodec_send_packet(codec.get(), packet.get()); sent == AVERROR(ENOMEM)) {
      av_packet_unref(packet.get());
      fail(Kind::readFailed, errorText(sent));
    }
  }
  av_packet_unref(packet.get());
}

void AudioFileDecoder::Stream::convert(AVFrame *decoded) {
  if (decoded->nb_samples <= 0) {
    return;
  }
  cleanFrame(decoded);
  configureResampler(*decoded);
  const int capacity = swr_get_out_samples(resampler.get(), decoded->nb_samples);
  if (capacity < 0) {
    fail(Kind::conversionFailed, errorText(capacity));
  }
  const std::size_t offset = converted.size();
  converted.resize(offset + static_cast<std::size_t>(capacity));
  auto *output = reinterpret_cast<std::uint8_t *>(converted.data() + offset);
  const int produced =
      swr_convert(resampler.get(), &output, capacity,
                  const_cast<const std::uint8_t **>(decoded->extended_data), decoded->nb_samples);
  if (produced < 0) {
    fail(Kind::conversionFailed, errorText(produced));
  }
  converted.resize(offset + static_cast<std::size_t>(produced));
}

// A resampler per input format; a stream whose rate, layout or sample format changes part-way
// gets a new one after the old one has given up what it holds.
void AudioFileDecoder::Stream::configureResampler(const AVFrame &decoded) {
  ChannelLayout layout;
  layout.assignFrom(decoded.ch_layout.nb_channels > 0 ? decoded.ch_layout : codec->ch_layout);
  if (resampler && layout == inputLayout && decoded.sample_rate == inputRate &&
      decoded.format == inputFormat) {
    return;
  }
  flushResampler();
  resampler.reset();
  if (layout.channelCount() <= 0) {
    fail(Kind::conversionFailed, "the audio stream has no channels");
  }
  checkSourceRate(decoded.sample_rate);
  SwrContext *made = nullptr;
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  if (const int result = swr_alloc_set_opts2(
          &made, &mono, AV_SAMPLE_FMT_FLT, outputRate, layout.get(),
          static_cast<AVSampleFormat>(decoded.format), decoded.sample_rate, 0, nullptr);
      result < 0) {
    fail(Kind::conversionFailed, errorText(result));
  }
  resampler.reset(made);
  // The standard downmix, scaled so that its gains add up to 1: stereo becomes the mean of both
  // channels and a full-scale source cannot leave the range −1 to 1.
  if (const int result = av_opt_set_double(resampler.get(), "rematrix_maxval", 1.0, 0);
      result < 0) {
    fail(Kind::conversionFailed, errorText(result));
  }
  if (options.channels == ChannelSelection::first && layout.channelCount() > 1) {
    std::vector<double> matrix(static_cast<std::size_t>(layout.channelCount()), 0.0);
    matrix[0] = 1.0;
    if (const int result = swr_set_matrix(resampler.get(), matrix.data(), layout.channelCount());
        result < 0) {
      fail(Kind::conversionFailed, errorText(result));
    }
  }
  if (const int result = swr_init(resampler.get()); result < 0) {
    fail(Kind::conversionFailed, errorText(result));
  }
  inputLayout.swap(layout);
  inputRate = decoded.sample_rate;
  inputFormat = decoded.format;
}

void AudioFileDecoder::Stream::flushResampler() {
  if (!resampler) {
    return;
  }
  constexpr int block = 4096;
  for (;;) {
    const std::size_t offset = converted.size();
    converted.resize(offset + block);
    auto *output = reinterpret_cast<std::uint8_t *>(converted.data() + offset);
    const int produced = swr_convert(resampler.get(), &output, block, nullptr, 0);
    converted.resize(offset + static_cast<std::size_t>(std::max(produced, 0)));
    if (produced < 0) {
      fail(Kind::conversionFailed, errorText(produced));
    }
    if (produced == 0) {
      return;
    }
  }
}

std::span<const float> AudioFileDecoder::Stream::keep() {
  const std::uint64_t first = position;
  const std::uint64_t last = position + converted.size();
  position = last;
  const std::uint64_t end = options.endFrame.value_or(std::numeric_limits<std::uint64_t>::max());
  if (last >= end) {
    finished = true;
  }
  const std::uint64_t from = std::max(first, options.startFrame);
  const std::uint64_t to = std::min(last, end);
  if (from >= to) {
    return {};
  }
  keptFrames += to - from;
  if (options.maximumFrames && keptFrames > *options.maximumFrames) {
    fail(Kind::tooLong, "more than " + std::to_string(*options.maximumFrames) + " frames of audio");
  }
  return std::span<const float>(converted).subspan(from - first, to - from);
}

AudioFileDecoder::AudioFileDecoder(const fs::path &file, const Options &options)
    : stream_(std::make_unique<Stream>(file, options)) {}

AudioFileDecoder::AudioFileDecoder(const fs::path &file)
    : AudioFileDecoder(file, Options{}) {}

AudioFileDecoder::~AudioFileDecoder() = default;

int AudioFileDecoder::sampleRate() const {
  return stream_->outputRate;
}

std::span<const float> AudioFileDecoder::next() {
  return stream_->next();
}

std::vector<float> AudioFileDecoder::readAll() {
  std::vector<float> samples;
  for (auto chunk = next(); !chunk.empty(); chunk = next()) {
    samples.insert(samples.end(), chunk.begin(), chunk.end());
  }
  return samples;
}

} // namespace qwen3tts
