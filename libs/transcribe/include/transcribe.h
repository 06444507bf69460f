/*
 * transcribe.h: C interface of the speech-recognition library (version 0.1.3).
 *
 * The library loads GGUF speech models, opens recognition sessions on them and turns
 * 16 kHz mono float audio into text, either whole utterances (transcribe_run) or a stream
 * fed piece by piece (transcribe_stream_*).
 *
 * Conventions
 * - Every record begins with its size in bytes (`struct_size`). Fill a record with its
 *   `*_init` companion first, then change the fields you need. A call that receives a
 *   record whose size field does not match this header answers
 *   TRANSCRIBE_STATUS_STRUCT_SIZE_MISMATCH.
 * - Calls answer a transcribe_status; 0 is success. transcribe_status_string names every
 *   status.
 * - Texts are NUL-terminated UTF-8. Texts the library hands out stay valid until the next
 *   call that changes the same session (a run, a stream call, transcribe_session_free).
 * - One session serves one caller at a time; different sessions may be used from
 *   different threads at once. A model may be freed while sessions on it are still open:
 *   it is released with its last session.
 * - Compute devices are registered by transcribe_init_backends_default. Before that call
 *   (or when no device is available) the device count is 0 and a model load answers
 *   TRANSCRIBE_STATUS_BACKEND_ERROR.
 *
 * Models: a model file is a GGUF file whose metadata names its architecture under
 * "general.architecture". This build recognises the architecture "pocketsphinx" (the
 * library's README lists its metadata keys); any other architecture answers
 * TRANSCRIBE_STATUS_NOT_IMPLEMENTED.
 */
#ifndef TRANSCRIBE_H
#define TRANSCRIBE_H

#include <stddef.h>
#include <stdint.h>

#define TRANSCRIBE_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

#define TRANSCRIBE_VERSION_STRING "0.1.3"

/* ---- statuses -------------------------------------------------------------------------- */

typedef int32_t transcribe_status;

enum {
  TRANSCRIBE_STATUS_OK = 0,
  TRANSCRIBE_STATUS_INVALID_ARGUMENT = 1,
  TRANSCRIBE_STATUS_NOT_IMPLEMENTED = 2,        /* not implemented by this model */
  TRANSCRIBE_STATUS_MODEL_NOT_FOUND = 3,        /* the model file does not exist */
  TRANSCRIBE_STATUS_INVALID_MODEL_FILE = 4,     /* not a GGUF file, or damaged metadata */
  TRANSCRIBE_STATUS_UNSUPPORTED_FILE_VERSION = 5,
  TRANSCRIBE_STATUS_MODEL_LOAD_FAILED = 6,      /* the engine could not load the model's data */
  TRANSCRIBE_STATUS_OUT_OF_MEMORY = 7,
  TRANSCRIBE_STATUS_BACKEND_ERROR = 8,
  TRANSCRIBE_STATUS_INVALID_STATE = 9,          /* e.g. a run while a stream is open */
  TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE = 10,
  TRANSCRIBE_STATUS_UNSUPPORTED_COMPUTE_BACKEND = 11,
  TRANSCRIBE_STATUS_UNSUPPORTED_OPTION = 12,
  TRANSCRIBE_STATUS_ABORTED = 13,               /* partial result readable */
  TRANSCRIBE_STATUS_STRUCT_SIZE_MISMATCH = 14,
  TRANSCRIBE_STATUS_UNSUPPORTED_TIMESTAMPS = 15,
  TRANSCRIBE_STATUS_TRANSLATION_NOT_SUPPORTED = 16,
  TRANSCRIBE_STATUS_INPUT_TOO_LONG = 17,
  TRANSCRIBE_STATUS_OUTPUT_TRUNCATED = 18       /* partial result readable */
};

/* The name of a status; NULL for a number that is not a status. */
TRANSCRIBE_API const char* transcribe_status_string(transcribe_status status);

/* "0.1.3". */
TRANSCRIBE_API const char* transcribe_version(void);

/* 1 when this build can load model files of `architecture` (the value of a model file's
 * "general.architecture"), 0 otherwise (NULL included). A model of any other architecture
 * answers TRANSCRIBE_STATUS_NOT_IMPLEMENTED when it is loaded. */
TRANSCRIBE_API int32_t transcribe_architecture_supported(const char* architecture);

/* ---- logging --------------------------------------------------------------------------- */

enum {
  TRANSCRIBE_LOG_INFO = 1,
  TRANSCRIBE_LOG_WARN = 2,
  TRANSCRIBE_LOG_ERROR = 3,
  TRANSCRIBE_LOG_DEBUG = 4,
  TRANSCRIBE_LOG_CONT = 5  /* continues the previous line */
};

/* Receives one line (ending in a line feed) at a time, from any thread. */
typedef void (*transcribe_log_callback)(int32_t level, const char* text, void* user_data);

/* Installs the log receiver; NULL silences the library. */
TRANSCRIBE_API void transcribe_log_set(transcribe_log_callback callback, void* user_data);

/* ---- compute back ends and devices ----------------------------------------------------- */

/* Loads the compute back ends and registers their devices; safe to call again. */
TRANSCRIBE_API transcribe_status transcribe_init_backends_default(void);

TRANSCRIBE_API size_t transcribe_backend_device_count(void);

enum {
  TRANSCRIBE_DEVICE_KIND_CPU = 0,
  TRANSCRIBE_DEVICE_KIND_GPU = 1,
  TRANSCRIBE_DEVICE_KIND_IGPU = 2,
  TRANSCRIBE_DEVICE_KIND_ACCEL = 3,
  TRANSCRIBE_DEVICE_KIND_OTHER = 4
};

typedef struct transcribe_backend_device {
  size_t struct_size;
  const char* name;
  const char* description;
  const char* type;
  const char* extra;        /* may be NULL */
  uint64_t memory_total;    /* bytes */
  uint64_t memory_free;     /* bytes */
  uint32_t kind;            /* TRANSCRIBE_DEVICE_KIND_* */
} transcribe_backend_device;

TRANSCRIBE_API void transcribe_backend_device_init(transcribe_backend_device* device);
/* Fills `device` for the device at `index` (0 .. count - 1). */
TRANSCRIBE_API transcribe_status transcribe_get_backend_device(size_t index,
                                                               transcribe_backend_device* device);

/* ---- models ---------------------------------------------------------------------------- */

typedef struct transcribe_model transcribe_model;
typedef struct transcribe_session transcribe_session;

/* Compute back ends, in the library's numbering. */
enum {
  TRANSCRIBE_COMPUTE_AUTO = 0,
  TRANSCRIBE_COMPUTE_CPU = 1,
  TRANSCRIBE_COMPUTE_METAL = 2,
  TRANSCRIBE_COMPUTE_VULKAN = 3,
  TRANSCRIBE_COMPUTE_CPU_ACCEL = 4,
  TRANSCRIBE_COMPUTE_CUDA = 5
};

typedef struct transcribe_model_load_params {
  size_t struct_size;        /* offset 0 */
  uint32_t compute_backend;  /* offset 8: TRANSCRIBE_COMPUTE_*; default AUTO */
  int32_t gpu_device;        /* offset 12: device index, -1 for none; default 0 */
} transcribe_model_load_params;

TRANSCRIBE_API void transcribe_model_load_params_init(transcribe_model_load_params* params);
TRANSCRIBE_API transcribe_status transcribe_model_load_file(
    const char* path, const transcribe_model_load_params* params, transcribe_model** out_model);
TRANSCRIBE_API void transcribe_model_free(transcribe_model* model);

/* ---- sessions -------------------------------------------------------------------------- */

typedef struct transcribe_session_params {
  size_t struct_size;   /* offset 0 */
  uint64_t flags;       /* offset 8: reserved, must be 0 */
  int32_t n_threads;    /* offset 16: 0 lets the library choose */
} transcribe_session_params;

TRANSCRIBE_API void transcribe_session_params_init(transcribe_session_params* params);
TRANSCRIBE_API transcribe_status transcribe_session_init(transcribe_model* model,
                                                         const transcribe_session_params* params,
                                                         transcribe_session** out_session);
TRANSCRIBE_API void transcribe_session_free(transcribe_session* session);

/* ---- whole-utterance recognition ------------------------------------------------------- */

enum {
  TRANSCRIBE_TIMESTAMPS_DEFAULT = 0,  /* what the model gives by itself */
  TRANSCRIBE_TIMESTAMPS_NONE = 1,
  TRANSCRIBE_TIMESTAMPS_SEGMENT = 2,
  TRANSCRIBE_TIMESTAMPS_WORD = 3
};

enum {
  TRANSCRIBE_ITN_DEFAULT = 0,
  TRANSCRIBE_ITN_OFF = 1,
  TRANSCRIBE_ITN_ON = 2
};

/* Model families of run and stream extensions. */
enum {
  TRANSCRIBE_FAMILY_WHISPER = 1
};

/* Every run or stream extension begins with this header. */
typedef struct transcribe_extension_header {
  size_t struct_size;
  uint32_t family;   /* TRANSCRIBE_FAMILY_* */
} transcribe_extension_header;

typedef struct transcribe_run_params {
  size_t struct_size;          /* offset 0 */
  uint32_t timestamps;         /* offset 8: TRANSCRIBE_TIMESTAMPS_*; default DEFAULT */
  uint32_t n_best;             /* offset 12: hypotheses searched for; default 1 */
  uint32_t max_text_bytes;     /* offset 16: 0 = no limit; a longer text is cut at a word
                                  boundary and the run answers OUTPUT_TRUNCATED */
  uint32_t itn;                /* offset 20: TRANSCRIBE_ITN_* */
  const char* language;        /* offset 24: language code, NULL for the model's own */
  const char* initial_prompt;  /* offset 32: NULL for none */
  uint8_t translate;           /* offset 40: 1 to translate into English */
  const void* extension;       /* offset 48: a model-family extension, NULL for none */
  int32_t n_threads;           /* offset 56: -1 lets the library choose */
} transcribe_run_params;

typedef struct transcribe_whisper_run_ext {
  size_t struct_size;
  uint32_t family;             /* TRANSCRIBE_FAMILY_WHISPER */
  float temperature;
  uint8_t no_context;
  uint8_t single_segment;
} transcribe_whisper_run_ext;

TRANSCRIBE_API void transcribe_run_params_init(transcribe_run_params* params);
TRANSCRIBE_API void transcribe_whisper_run_ext_init(transcribe_whisper_run_ext* ext);

/* Recognises `n_samples` samples (16 kHz mono, -1 .. 1) as one utterance. */
TRANSCRIBE_API transcribe_status transcribe_run(transcribe_session* session, const float* samples,
                                                int32_t n_samples,
                                                const transcribe_run_params* params);

/* Recognises `n_samples` samples as the beginning of an utterance that goes on, and keeps the
 * utterance open: the result is the text heard so far. A later run (partial or whole) on the
 * session whose samples begin with exactly these samples searches only the samples that
 * follow them, so that recognising a growing utterance costs its new audio only; a whole run
 * then ends the utterance with its end-of-utterance search, and its text is, within a word or
 * so, the text of a whole run over the same audio at once. Samples that do not begin so start
 * a new utterance. */
TRANSCRIBE_API transcribe_status transcribe_run_partial(transcribe_session* session, const float* samples,
                                                        int32_t n_samples,
                                                        const transcribe_run_params* params);

/* Asks the run under way on the session, if any, to stop: it answers
 * TRANSCRIBE_STATUS_ABORTED within 100 ms of audio, and the utterance it was on is dropped.
 * Callable from any thread while the run goes on; a run that begins later is not affected. */
TRANSCRIBE_API void transcribe_session_cancel(transcribe_session* session);

/* The text of the last result of the session ("" before any). */
TRANSCRIBE_API const char* transcribe_full_text(const transcribe_session* session);

typedef struct transcribe_segment {
  size_t struct_size;
  const char* text;
  int64_t start_ms;
  int64_t end_ms;
  int32_t first_word;   /* index of its first word */
  int32_t n_words;
  float confidence;     /* 0 .. 1 */
} transcribe_segment;

typedef struct transcribe_word {
  size_t struct_size;
  const char* text;
  int64_t start_ms;
  int64_t end_ms;
  float probability;    /* 0 .. 1 */
  int32_t segment;      /* index of its segment */
} transcribe_word;

typedef struct transcribe_token {
  size_t struct_size;
  const char* text;
  int64_t start_ms;
  int64_t end_ms;
  float probability;
  uint8_t is_special;   /* silence, noise or utterance marks */
} transcribe_token;

typedef struct transcribe_timings {
  size_t struct_size;
  double audio_ms;      /* audio recognised */
  double decode_ms;     /* wall-clock time of the recognition */
  double cpu_ms;        /* processor time of the recognition */
  double load_ms;       /* time the session's engine took to load */
} transcribe_timings;

TRANSCRIBE_API void transcribe_segment_init(transcribe_segment* segment);
TRANSCRIBE_API void transcribe_word_init(transcribe_word* word);
TRANSCRIBE_API void transcribe_token_init(transcribe_token* token);
TRANSCRIBE_API void transcribe_timings_init(transcribe_timings* timings);

TRANSCRIBE_API int32_t transcribe_n_segments(const transcribe_session* session);
TRANSCRIBE_API transcribe_status transcribe_get_segment(const transcribe_session* session,
                                                        int32_t index,
                                                        transcribe_segment* segment);
TRANSCRIBE_API int32_t transcribe_n_words(const transcribe_session* session);
TRANSCRIBE_API transcribe_status transcribe_get_word(const transcribe_session* session,
                                                     int32_t index, transcribe_word* word);
TRANSCRIBE_API int32_t transcribe_n_tokens(const transcribe_session* session);
TRANSCRIBE_API transcribe_status transcribe_get_token(const transcribe_session* session,
                                                      int32_t index, transcribe_token* token);
TRANSCRIBE_API transcribe_status transcribe_get_timings(const transcribe_session* session,
                                                        transcribe_timings* timings);
/* The language of the last result; NULL before any. */
TRANSCRIBE_API const char* transcribe_detected_language(const transcribe_session* session);
/* The TRANSCRIBE_TIMESTAMPS_* kind the last result carries. */
TRANSCRIBE_API uint32_t transcribe_returned_timestamp_kind(const transcribe_session* session);

/* ---- streaming ------------------------------------------------------------------------- */

typedef struct transcribe_stream_params {
  size_t struct_size;          /* offset 0 */
  const void* extension;       /* offset 8: a model-family extension, NULL for none */
  uint32_t partial_interval_ms;/* offset 16: audio between refreshes of the partial text;
                                  0 refreshes it on every feed */
  uint32_t max_duration_ms;    /* offset 20: 0 = no limit; feeding past it answers
                                  INPUT_TOO_LONG */
} transcribe_stream_params;

typedef struct transcribe_stream_update {
  size_t struct_size;
  uint8_t text_changed;   /* the texts differ from the previous update */
  uint8_t in_speech;      /* speech is heard at the end of the audio fed */
  uint8_t is_final;       /* set by finalize */
  uint64_t audio_ms;      /* audio fed since the stream began */
  uint64_t decoded_ms;    /* audio the recogniser has consumed */
} transcribe_stream_update;

typedef struct transcribe_stream_text {
  size_t struct_size;
  const char* committed;  /* text that no longer changes */
  const char* partial;    /* the current hypothesis after the committed text */
  const char* full;       /* committed and partial together */
} transcribe_stream_text;

TRANSCRIBE_API void transcribe_stream_params_init(transcribe_stream_params* params);
TRANSCRIBE_API void transcribe_stream_update_init(transcribe_stream_update* update);
TRANSCRIBE_API void transcribe_stream_text_init(transcribe_stream_text* text);

/* Opens a stream on the session; its run options are those of transcribe_run. */
TRANSCRIBE_API transcribe_status transcribe_stream_begin(transcribe_session* session,
                                                         const transcribe_run_params* run_params,
                                                         const transcribe_stream_params* params);
TRANSCRIBE_API transcribe_status transcribe_stream_feed(transcribe_session* session,
                                                        const float* samples, int32_t n_samples,
                                                        transcribe_stream_update* update);
/* The texts of the open stream, or of the last one when none is open. */
TRANSCRIBE_API transcribe_status transcribe_stream_get_text(transcribe_session* session,
                                                            transcribe_stream_text* text);
/* Drops the open stream and its texts. */
TRANSCRIBE_API transcribe_status transcribe_stream_reset(transcribe_session* session);
/* Ends the open stream; its final text becomes the session's result (full text, segments,
   words, tokens, timings) and the committed text. */
TRANSCRIBE_API transcribe_status transcribe_stream_finalize(transcribe_session* session,
                                                            transcribe_stream_update* update);

/* ---- layout checks --------------------------------------------------------------------- */

#ifdef __cplusplus
#define TRANSCRIBE_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define TRANSCRIBE_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#if UINTPTR_MAX == 0xffffffffffffffffu
TRANSCRIBE_STATIC_ASSERT(offsetof(transcribe_model_load_params, compute_backend) == 8, "load params");
TRANSCRIBE_STATIC_ASSERT(offsetof(transcribe_model_load_params, gpu_device) == 12, "load params");
TRANSCRIBE_STATIC_ASSERT(offsetof(transcribe_session_params, flags) == 8, "session params");
TRANSCRIBE_STATIC_ASSERT(offsetof(transcribe_session_params, n_threads) == 16, "session params");
TRANSCRIBE_STATIC_ASSERT(offsetof(transcribe_run_params, timestamps) == 8, "run params");
TRANSCRIBE_STATIC_ASSERT(offsetof(transcribe_run_params, n_best) == 12, "run params");
TRANSCRIBE_STATIC_ASSERT(offsetof(transcribe_run_params, max_text_bytes) == 16, "run params");
TRANSCRIBE_STATIC_ASSERT(offsetof(transcribe_run_params, itn) == 20, "run params");
TRANSCRIBE_STATIC_ASSERT(offsetof(transcribe_run_params, language) == 24, "run params");
TRANSCRIBE_STATIC_ASSERT(offsetof(transcribe_run_params, initial_prompt) == 32, "run params");
TRANSCRIBE_STATIC_ASSERT(offsetof(transcribe_run_params, translate) == 40, "run params");
TRANSCRIBE_STATIC_ASSERT(offsetof(transcribe_run_params, extension) == 48, "run params");
TRANSCRIBE_STATIC_ASSERT(offsetof(transcribe_run_params, n_threads) == 56, "run params");
TRANSCRIBE_STATIC_ASSERT(offsetof(transcribe_stream_params, extension) == 8, "stream params");
TRANSCRIBE_STATIC_ASSERT(offsetof(transcribe_stream_params, partial_interval_ms) == 16, "stream params");
TRANSCRIBE_STATIC_ASSERT(offsetof(transcribe_stream_params, max_duration_ms) == 20, "stream params");
#endif

#ifdef __cplusplus
}
#endif

#endif /* TRANSCRIBE_H */
