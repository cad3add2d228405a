/*
 * These structs and function pointers let a caller build a recogniser configuration, pass it by
 * address through a C ABI and read a result back. The configuration nests by value: the recogniser
 * config holds the feature, model and language model configs, and the model config holds one
 * struct per model family. Strings and arrays are plain pointers, so each side must know who owns
 * them. A recognition goes through the pointers in order: create a recogniser, create a stream
 * from it, accept the samples, decode, get the result, then destroy the result and the stream; the
 * recogniser can serve further streams.
 */
#pragma once

// The part of sherpa-onnx's C API (version 1.13.4) that the speech helper
// calls. The library ships without a header, so the types are declared here,
// field for field in the library's order; they must not drift from that
// version, which is why the helper refuses any other
// (SherpaOnnxGetVersionStr() must say "1.13.4"). The functions are looked up
// with dlsym, so Kelm links nothing of the library.

#include <cstdint>

extern "C" {

// Two 4-byte fields fill 8 bytes, so where pointers take 8 bytes the model config that follows in
// the recogniser config starts at offset 8 without padding.
typedef struct SherpaOnnxFeatureConfig {
    int32_t sample_rate;
    int32_t feature_dim;
} SherpaOnnxFeatureConfig;

typedef struct SherpaOnnxHomophoneReplacerConfig {
    const char* dict_dir;
    const char* lexicon;
    const char* rule_fsts;
} SherpaOnnxHomophoneReplacerConfig;

// This comes first in the model config. Its three pointers take 24 bytes on a 64-bit platform, so
// a field added here would move every later model family.
typedef struct SherpaOnnxOfflineTransducerModelConfig {
    const char* encoder;
    const char* decoder;
    const char* joiner;
} SherpaOnnxOfflineTransducerModelConfig;

typedef struct SherpaOnnxOfflineParaformerModelConfig {
    const char* model;
} SherpaOnnxOfflineParaformerModelConfig;

typedef struct SherpaOnnxOfflineNemoEncDecCtcModelConfig {
    const char* model;
} SherpaOnnxOfflineNemoEncDecCtcModelConfig;

// On a 64-bit platform the four pointers take 32 bytes and the three integers 12, and the compiler
// pads 44 to 48. A fourth integer would fit into that padding, so comparing sizes alone can't show
// that this struct matches the library's.
typedef struct SherpaOnnxOfflineWhisperModelConfig {
    const char* encoder;
    const char* decoder;
    const char* language;
    const char* task;
    int32_t tail_paddings;
    int32_t enable_token_timestamps;
    int32_t enable_segment_timestamps;
} SherpaOnnxOfflineWhisperModelConfig;

typedef struct SherpaOnnxOfflineCanaryModelConfig {
    const char* encoder;
    const char* decoder;
    const char* src_lang;
    const char* tgt_lang;
    int32_t use_pnc;
} SherpaOnnxOfflineCanaryModelConfig;

typedef struct SherpaOnnxOfflineCohereTranscribeModelConfig {
    const char* encoder;
    const char* decoder;
    const char* language;
    int32_t use_punct;
    int32_t use_itn;
} SherpaOnnxOfflineCohereTranscribeModelConfig;

typedef struct SherpaOnnxOfflineFireRedAsrModelConfig {
    const char* encoder;
    const char* decoder;
} SherpaOnnxOfflineFireRedAsrModelConfig;

typedef struct SherpaOnnxOfflineFireRedAsrCtcModelConfig {
    const char* model;
} SherpaOnnxOfflineFireRedAsrCtcModelConfig;

typedef struct SherpaOnnxOfflineMoonshineModelConfig {
    const char* preprocessor;
    const char* encoder;
    const char* uncached_decoder;
    const char* cached_decoder;
    const char* merged_decoder;
} SherpaOnnxOfflineMoonshineModelConfig;

typedef struct SherpaOnnxOfflineTdnnModelConfig {
    const char* model;
} SherpaOnnxOfflineTdnnModelConfig;

// A pointer and a float make 12 bytes, padded to 16 on a 64-bit platform.
typedef struct SherpaOnnxOfflineLMConfig {
    const char* model;
    float scale;
} SherpaOnnxOfflineLMConfig;

typedef struct SherpaOnnxOfflineSenseVoiceModelConfig {
    const char* model;
    const char* language;
    int32_t use_itn;
} SherpaOnnxOfflineSenseVoiceModelConfig;

typedef struct SherpaOnnxOfflineDolphinModelConfig {
    const char* model;
} SherpaOnnxOfflineDolphinModelConfig;

typedef struct SherpaOnnxOfflineZipformerCtcModelConfig {
    const char* model;
} SherpaOnnxOfflineZipformerCtcModelConfig;

typedef struct SherpaOnnxOfflineWenetCtcModelConfig {
    const char* model;
} SherpaOnnxOfflineWenetCtcModelConfig;

typedef struct SherpaOnnxOfflineOmnilingualAsrCtcModelConfig {
    const char* model;
} SherpaOnnxOfflineOmnilingualAsrCtcModelConfig;

// The order mixes pointers and 4-byte fields, which puts language at offset 64, itn at 72 and,
// after 4 bytes of padding, hotwords at 80 on a 64-bit platform. Grouping the fields by type would
// move them away from where the library reads them.
typedef struct SherpaOnnxOfflineFunASRNanoModelConfig {
    const char* encoder_adaptor;
    const char* llm;
    const char* embedding;
    const char* tokenizer;
    const char* system_prompt;
    const char* user_prompt;
    int32_t max_new_tokens;
    float temperature;
    float top_p;
    int32_t seed;
    const char* language;
    int32_t itn;
    const char* hotwords;
} SherpaOnnxOfflineFunASRNanoModelConfig;

// With 8-byte pointers the five 4-byte fields end at offset 52, and padding places hotwords at 56.
typedef struct SherpaOnnxOfflineQwen3ASRModelConfig {
    const char* conv_frontend;
    const char* encoder;
    const char* decoder;
    const char* tokenizer;
    int32_t max_total_len;
    int32_t max_new_tokens;
    float temperature;
    float top_p;
    int32_t seed;
    const char* hotwords;
} SherpaOnnxOfflineQwen3ASRModelConfig;

typedef struct SherpaOnnxOfflineMedAsrCtcModelConfig {
    const char* model;
} SherpaOnnxOfflineMedAsrCtcModelConfig;

// The family structs are embedded, not pointed to, so a change in the size of one shifts
// everything after it. A local variable of this type holds indeterminate pointers until it is
// initialised; value-initialising it with {} makes the unused families null and zero.
typedef struct SherpaOnnxOfflineModelConfig {
    SherpaOnnxOfflineTransducerModelConfig transducer;
    SherpaOnnxOfflineParaformerModelConfig paraformer;
    SherpaOnnxOfflineNemoEncDecCtcModelConfig nemo_ctc;
    SherpaOnnxOfflineWhisperModelConfig whisper;
    SherpaOnnxOfflineTdnnModelConfig tdnn;

    // The five structs above take 24, 8, 8, 48 and 8 bytes on a 64-bit platform, so this pointer
    // belongs at offset 96.
    const char* tokens;
    int32_t num_threads;
    int32_t debug;
    const char* provider;
    const char* model_type;
    const char* modeling_unit;
    const char* bpe_vocab;
    const char* telespeech_ctc;
    SherpaOnnxOfflineSenseVoiceModelConfig sense_voice;
    SherpaOnnxOfflineMoonshineModelConfig moonshine;
    SherpaOnnxOfflineFireRedAsrModelConfig fire_red_asr;
    SherpaOnnxOfflineDolphinModelConfig dolphin;
    SherpaOnnxOfflineZipformerCtcModelConfig zipformer_ctc;
    SherpaOnnxOfflineCanaryModelConfig canary;
    SherpaOnnxOfflineWenetCtcModelConfig wenet_ctc;
    SherpaOnnxOfflineOmnilingualAsrCtcModelConfig omnilingual;
    SherpaOnnxOfflineMedAsrCtcModelConfig medasr;
    SherpaOnnxOfflineFunASRNanoModelConfig funasr_nano;
    SherpaOnnxOfflineFireRedAsrCtcModelConfig fire_red_asr_ctc;
    SherpaOnnxOfflineQwen3ASRModelConfig qwen3_asr;
    SherpaOnnxOfflineCohereTranscribeModelConfig cohere_transcribe;
} SherpaOnnxOfflineModelConfig;

// This is the one configuration type that crosses into the library directly, by pointer, when a
// recogniser is created. The strings it points to must stay alive at least until that call
// returns.
typedef struct SherpaOnnxOfflineRecognizerConfig {
    SherpaOnnxFeatureConfig feat_config;
    SherpaOnnxOfflineModelConfig model_config;
    SherpaOnnxOfflineLMConfig lm_config;

    const char* decoding_method;
    int32_t max_active_paths;

    const char* hotwords_file;

    float hotwords_score;
    const char* rule_fsts;
    const char* rule_fars;
    float blank_penalty;

    SherpaOnnxHomophoneReplacerConfig hr;
} SherpaOnnxOfflineRecognizerConfig;

// Both types stay incomplete, so C++ code can hold pointers to them but can't copy, size or delete
// them; they go back to the library through the Destroy functions.
typedef struct SherpaOnnxOfflineRecognizer SherpaOnnxOfflineRecognizer;
typedef struct SherpaOnnxOfflineStream SherpaOnnxOfflineStream;

// The library allocates this struct and what it points to, so text must be copied before
// DestroyOfflineRecognizerResult is called.
typedef struct SherpaOnnxOfflineRecognizerResult {
    const char* text;
    float* timestamps;
    // The token arrays have no terminator; this is the bound for reading them, as segment_count is
    // for the segment arrays.
    int32_t count;
    const char* tokens;
    const char* const* tokens_arr;
    const char* json;
    const char* lang;
    const char* emotion;
    const char* event;
    float* durations;
    float* ys_log_probs;
    const float* segment_timestamps;
    const float* segment_durations;
    const char* segment_texts;
    const char* const* segment_texts_arr;
    int32_t segment_count;
} SherpaOnnxOfflineRecognizerResult;

} // extern "C"

// The functions, as pointers filled from the loaded library.
struct SherpaOnnxFunctions {
    // This takes no struct, so it can be called before the library's version is known to match the
    // layouts above. Looked-up symbols carry no type, so each signature here must match the
    // library's by hand.
    const char* (*GetVersionStr)() = nullptr;
    const SherpaOnnxOfflineRecognizer* (*CreateOfflineRecognizer)(const SherpaOnnxOfflineRecognizerConfig*) = nullptr;
    void (*DestroyOfflineRecognizer)(const SherpaOnnxOfflineRecognizer*) = nullptr;
    const SherpaOnnxOfflineStream* (*CreateOfflineStream)(const SherpaOnnxOfflineRecognizer*) = nullptr;
    void (*DestroyOfflineStream)(const SherpaOnnxOfflineStream*) = nullptr;
    // The count is a 32-bit integer, so a size_t must fit before it is narrowed. A recording of
    // 300 s at 16 kHz has 4,800,000 samples, far below the limit of 2,147,483,647.
    void (*AcceptWaveformOffline)(const SherpaOnnxOfflineStream*, int32_t sample_rate, const float* samples,
                                  int32_t n) = nullptr;
    void (*DecodeOfflineStream)(const SherpaOnnxOfflineRecognizer*, const SherpaOnnxOfflineStream*) = nullptr;
    // The result is a separate object from the stream and needs its own Destroy call.
    const SherpaOnnxOfflineRecognizerResult* (*GetOfflineStreamResult)(const SherpaOnnxOfflineStream*) = nullptr;
    void (*DestroyOfflineRecognizerResult)(const SherpaOnnxOfflineRecognizerResult*) = nullptr;
};
