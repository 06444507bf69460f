/* Compiles the library header as C and reports record sizes as C sees them. */
#include "transcribe.h"

_Static_assert(sizeof(transcribe_run_params) == 64, "run params size");

size_t transcribe_c_layout(int which);

size_t transcribe_c_layout(int which) {
  switch (which) {
    case 0: return sizeof(transcribe_model_load_params);
    case 1: return sizeof(transcribe_session_params);
    case 2: return sizeof(transcribe_run_params);
    case 3: return sizeof(transcribe_stream_params);
    case 4: return sizeof(transcribe_stream_update);
    case 5: return sizeof(transcribe_stream_text);
    case 6: return sizeof(transcribe_backend_device);
    default: return 0;
  }
}
