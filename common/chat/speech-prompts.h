// Speech prompts: what a model must be told to transcribe an audio clip (recognised from its
// chat template), the short voice instruction for speech output in realtime sessions, and the
// rendering of a model's speech template with the text to speak.
#pragma once

#include "base/json.h"
#include "template-engine/speech-functions.h"

#include <memory>
#include <string>

struct common_chat_template;
struct common_chat_templates;

struct common_chat_asr_prompt_result {
    std::string system_prompt;                            // non-empty: a system message goes first
    std::string user_text = "Transcribe audio to text";   // the user message's text
    bool language_in_system = false;                      // the system prompt already names the language
    bool extra_info_used = false;                         // the request's own prompt is folded into user_text
    bool media_first = false;                             // the audio goes before the text
    bool needs_duration = false;                          // user_text holds the clip's duration
};

// The transcription prompt for the model family of the default template; the defaults without
// templates. `duration` is in seconds (0 before the clip has been measured).
common_chat_asr_prompt_result common_chat_asr_prompt(const common_chat_templates * tmpls, const std::string & language,
                                                     double duration, const std::string & extra_info);

// "Perform ASR." or "Perform ASR in <language name>.".
std::string common_chat_asr_instruction(const std::string & language);

// The English name of an ISO 639-1 code (any letter case); an unknown code comes back unchanged.
std::string common_chat_language_name(const std::string & code);

// "Speak in <language> using a <female|male> voice." or a shorter form; empty for templates that
// take no voice instruction, or when there is neither a language nor a gender voice.
std::string common_chat_tts_voice_prompt(const common_chat_templates * tmpls, const std::string & language,
                                         const std::string & voice);

// The speech template rendered for the text; empty without a speech template. Template errors
// propagate.
std::string common_chat_tts_prompt(const common_chat_templates * tmpls, const std::string & text,
                                   const std::string & language, const std::string & voice,
                                   const common_tts_g2p_fn & lookup);

// Renders a template with the speech functions registered and the globals loaded.
std::string common_chat_tts_render(const common_chat_template & tmpl, const common_json & globals,
                                   std::shared_ptr<const common_tts_dict_set> dictionaries,
                                   const common_tts_g2p_fn & lookup);
