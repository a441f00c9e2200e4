#pragma once

#include "Talvoro/Interface/ChimeOutput.h"

#include <QAudioDevice>
#include <QBuffer>
#include <QByteArray>

#include <memory>

class QAudioSink;

// The chime's output through Qt Multimedia: the default audio output device stands for the
// engine, and a new sink plays each scheduled buffer.
class QtChimeOutput final : public ChimeOutput {
public:
  QtChimeOutput();
  ~QtChimeOutput() override;

  bool isRunning() const override;
  bool start() override;
  void stopPlayer() override;
  void schedule(std::vector<float> samples) override;
  void play() override;

private:
  QAudioDevice device_;
  QByteArray scheduled_;
  QBuffer buffer_;
  std::unique_ptr<QAudioSink> sink_;
};
