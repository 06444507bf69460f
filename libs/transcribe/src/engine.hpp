// The recognition engine behind the library: one PocketSphinx decoder per session.
//
// Utterances are searched as they are fed, normalised with the means of what they heard
// weighed with a prior (see live_begin). Every utterance starts from the same normalisation
// state; only the engine's choice of Gaussians is carried from one utterance to the next on
// the same decoder, so a used decoder may score a word a little differently (a probability in
// its fourth place) from a fresh one. The pool lets it be: a decoder that heard speech
// recognises dictations a little better than one loaded anew for each session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <functional>
#include <vector>

namespace transcribe_impl {

struct EngineConfig {
  std::string acoustic_model;  // directory of the acoustic model
  std::string dictionary;      // pronunciation dictionary
  std::string language_model;  // n-gram language model (used when no grammar is given)
  std::string grammar;         // JSGF grammar; empty for none
};

// One entry of the decoder's best path: a word, a silence or a filler.
struct TimedUnit {
  std::string text;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  float probability = 1.0f;
  bool special = false;
};

struct Recognition {
  std::vector<TimedUnit> units;
  double audio_ms = 0;
  double decode_ms = 0;
  double cpu_ms = 0;
};

class Decoder {
 public:
  // Loads the engine; nothing and a message when it cannot.
  static std::unique_ptr<Decoder> create(const EngineConfig& config, std::string* error);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  double load_ms() const { return load_ms_; }

  // The cepstral means an utterance is normalised with: one value per cepstral coefficient.
  using Means = std::vector<float>;

  // An utterance fed in pieces: a run over audio that later runs extend, or a stream.
  //
  // Its cepstral normalisation is the mean of what it has heard so far, the audio of the piece
  // being fed included (each piece's cepstra are computed ahead of its search, which costs a
  // small part of the search), weighed together with `prior`: the means of the utterance
  // heard before it, or the means the decoder was loaded with when there is none. So the
  // first frames of an utterance are not normalised with the model's load values alone, and
  // its later frames with nearly the utterance's own means, as a whole-utterance pass has them.
  void live_begin(const Means& prior);
  // Feeds samples in blocks of 100 ms; between blocks `stop` is asked whether to go on. False
  // when it stopped the feed (the utterance is then dropped).
  bool live_feed(const std::int16_t* samples, std::size_t count, const std::function<bool()>& stop = {});
  // The best path through what was fed so far, without ending the utterance.
  Recognition live_partial();
  std::string live_hypothesis();
  bool live_in_speech();
  bool live_open() const;
  // Ends the utterance: the rest of the audio, then the end-of-utterance search.
  Recognition live_end();
  void live_abort();
  // One utterance searched in a single pass, every frame normalised with the means of the
  // whole utterance (the engine's batch normalisation), without a prior.
  Recognition whole_pass(const std::int16_t* samples, std::size_t count);
  // The means of the audio the last utterance heard (empty when it heard no frame).
  const Means& heard_means() const;
  // The means the decoder was loaded with.
  const Means& loaded_means() const;

  // Back to the state of a decoder just loaded: no open utterance, the normalisation it was
  // loaded with. The decoder can then serve another session. (Its search holds nothing of a
  // session beyond an utterance: the library sets no grammar, hot words or keywords on it.)
  void reset();

 private:
  struct Impl;
  explicit Decoder(std::unique_ptr<Impl> impl, double load_ms);
  std::unique_ptr<Impl> impl_;
  double load_ms_;
};

}  // namespace transcribe_impl
