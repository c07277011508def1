// Built-in chat formats: the name table, detection of a kind from a name or a template's source
// text, rendering of a conversation with a kind, and the public entry over both.
#include "tarn-chat.h"

#include "tarn.h"

#include <cstring>

// Maps the public names to kinds. tarn_chat_detect_template looks here first, and
// tarn_chat_builtin_templates lists the keys. A new format needs an entry here, a case in
// tarn_chat_apply_builtin and, to be recognised from template source, a test in the detection.
// "mistral-v7-tekken" and "deepseek-ocr" have no such test and are found by name alone.
const std::map<std::string, tarn_chat_template> tarn_chat_templates = {
    {"chatml", LLM_CHAT_TEMPLATE_CHATML},
    {"tarn2", LLM_CHAT_TEMPLATE_TARN2},
    {"tarn2-sys", LLM_CHAT_TEMPLATE_TARN2_SYS},
    {"tarn2-sys-bos", LLM_CHAT_TEMPLATE_TARN2_SYS_BOS},
    {"tarn2-sys-strip", LLM_CHAT_TEMPLATE_TARN2_SYS_STRIP},
    {"mistral-v1", LLM_CHAT_TEMPLATE_MISTRAL_V1},
    {"mistral-v3", LLM_CHAT_TEMPLATE_MISTRAL_V3},
    {"mistral-v3-tekken", LLM_CHAT_TEMPLATE_MISTRAL_V3_TEKKEN},
    {"mistral-v7", LLM_CHAT_TEMPLATE_MISTRAL_V7},
    {"mistral-v7-tekken", LLM_CHAT_TEMPLATE_MISTRAL_V7_TEKKEN},
    {"phi3", LLM_CHAT_TEMPLATE_PHI3},
    {"phi4", LLM_CHAT_TEMPLATE_PHI4},
    {"falcon3", LLM_CHAT_TEMPLATE_FALCON3},
    {"zephyr", LLM_CHAT_TEMPLATE_ZEPHYR},
    {"monarch", LLM_CHAT_TEMPLATE_MONARCH},
    {"gemma", LLM_CHAT_TEMPLATE_GEMMA},
    {"orion", LLM_CHAT_TEMPLATE_ORION},
    {"openchat", LLM_CHAT_TEMPLATE_OPENCHAT},
    {"vicuna", LLM_CHAT_TEMPLATE_VICUNA},
    {"vicuna-orca", LLM_CHAT_TEMPLATE_VICUNA_ORCA},
    {"deepseek", LLM_CHAT_TEMPLATE_DEEPSEEK},
    {"deepseek2", LLM_CHAT_TEMPLATE_DEEPSEEK2},
    {"deepseek3", LLM_CHAT_TEMPLATE_DEEPSEEK3},
    {"deepseek-ocr", LLM_CHAT_TEMPLATE_DEEPSEEK_OCR},
    {"command-r", LLM_CHAT_TEMPLATE_COMMAND_R},
    {"tarn3", LLM_CHAT_TEMPLATE_TARN3},
    {"chatglm3", LLM_CHAT_TEMPLATE_CHATGLM3},
    {"chatglm4", LLM_CHAT_TEMPLATE_CHATGLM4},
    {"glmedge", LLM_CHAT_TEMPLATE_GLMEDGE},
    {"minicpm", LLM_CHAT_TEMPLATE_MINICPM},
    {"exaone3", LLM_CHAT_TEMPLATE_EXAONE3},
    {"exaone4", LLM_CHAT_TEMPLATE_EXAONE4},
    {"exaone-moe", LLM_CHAT_TEMPLATE_EXAONE_MOE},
    {"rwkv-world", LLM_CHAT_TEMPLATE_RWKV_WORLD},
    {"granite", LLM_CHAT_TEMPLATE_GRANITE},
    {"granite-4.0", LLM_CHAT_TEMPLATE_GRANITE_4_0},
    {"granite-4.1", LLM_CHAT_TEMPLATE_GRANITE_4_1},
    {"gigachat", LLM_CHAT_TEMPLATE_GIGACHAT},
    {"megrez", LLM_CHAT_TEMPLATE_MEGREZ},
    {"yandex", LLM_CHAT_TEMPLATE_YANDEX},
    {"bailing", LLM_CHAT_TEMPLATE_BAILING},
    {"bailing-think", LLM_CHAT_TEMPLATE_BAILING_THINK},
    {"bailing2", LLM_CHAT_TEMPLATE_BAILING2},
    {"tarn4", LLM_CHAT_TEMPLATE_TARN4},
    {"smolvlm", LLM_CHAT_TEMPLATE_SMOLVLM},
    {"hunyuan-moe", LLM_CHAT_TEMPLATE_HUNYUAN_MOE},
    {"gpt-oss", LLM_CHAT_TEMPLATE_GPT_OSS},
    {"hunyuan-dense", LLM_CHAT_TEMPLATE_HUNYUAN_DENSE},
    {"hunyuan-vl", LLM_CHAT_TEMPLATE_HUNYUAN_VL},
    {"kimi-k2", LLM_CHAT_TEMPLATE_KIMI_K2},
    {"seed_oss", LLM_CHAT_TEMPLATE_SEED_OSS},
    {"grok-2", LLM_CHAT_TEMPLATE_GROK_2},
    {"pangu-embedded", LLM_CHAT_TEMPLATE_PANGU_EMBEDDED},
    {"solar-open", LLM_CHAT_TEMPLATE_SOLAR_OPEN},
};

// A second name for the same map, not a copy.
const std::map<std::string, tarn_chat_template> & tarn_chat_template_names = tarn_chat_templates;

// Accepts either a table name or the source text of a template. An exact name wins; otherwise
// marker strings are searched in a fixed order and the first match decides. Many formats share
// markers, so the order of the tests is part of the logic, and a new test belongs before any
// broader one that would also match its text.
tarn_chat_template tarn_chat_detect_template(const std::string & tmpl) {
    auto it = tarn_chat_templates.find(tmpl);
    if (it != tarn_chat_templates.end()) {
        return it->second;
    }
    // A plain substring search over the whole text, so a marker counts wherever it stands, even
    // inside a template comment or an unused branch.
    auto has = [&tmpl](const char * needle) { return tmpl.find(needle) != std::string::npos; };
    // Three formats share this marker. The two with an extra marker are tested first, and plain
    // ChatML is what remains.
    if (has("<|im_start|>")) {
        if (has("<|im_sep|>")) {
            return LLM_CHAT_TEMPLATE_PHI4;
        }
        if (has("<end_of_utterance>")) {
            return LLM_CHAT_TEMPLATE_SMOLVLM;
        }
        return LLM_CHAT_TEMPLATE_CHATML;
    }
    // Text that merely begins with "mistral" enters this branch even without [INST]. The
    // comparison also works on text shorter than seven characters, which just does not match.
    if (tmpl.compare(0, 7, "mistral") == 0 || has("[INST]")) {
        if (has("[SYSTEM_PROMPT]")) {
            return LLM_CHAT_TEMPLATE_MISTRAL_V7;
        }
        // Either needle points to the older Mistral formats, and the blanks and quotes around
        // [INST] then tell them apart. The first needle itself contains " [INST]", so a text that
        // matches it ends as v1. The two others are reached through [AVAILABLE_TOOLS].
        if (has("' [INST] ' + system_message") || has("[AVAILABLE_TOOLS]")) {
            if (has(" [INST]")) {
                return LLM_CHAT_TEMPLATE_MISTRAL_V1;
            }
            if (has("\"[INST]\"")) {
                return LLM_CHAT_TEMPLATE_MISTRAL_V3_TEKKEN;
            }
            return LLM_CHAT_TEMPLATE_MISTRAL_V3;
        }
        // From here on the tarn2 variants are told apart, the most specific first. A source that
        // has both content.strip() and <<SYS>> becomes the strip variant; with the tests swapped
        // it would lose its trimming.
        if (has("content.strip()")) {
            return LLM_CHAT_TEMPLATE_TARN2_SYS_STRIP;
        }
        if (has("bos_token + '[INST]")) {
            return LLM_CHAT_TEMPLATE_TARN2_SYS_BOS;
        }
        if (has("<<SYS>>")) {
            return LLM_CHAT_TEMPLATE_TARN2_SYS;
        }
        return LLM_CHAT_TEMPLATE_TARN2;
    }
    // Must come before the test for <|assistant|> with <|user|>: a source with all three markers
    // would otherwise be taken for falcon3 or glmedge.
    if (has("<|assistant|>") && has("<|end|>")) {
        return LLM_CHAT_TEMPLATE_PHI3;
    }
    // Placed before the next test for the same reason, since a source with this prefix may also
    // hold both role markers.
    if (has("[gMASK]<sop>")) {
        return LLM_CHAT_TEMPLATE_CHATGLM4;
    }
    if (has("<|assistant|>") && has("<|user|>")) {
        if (has("<|tool_declare|>")) {
            return LLM_CHAT_TEMPLATE_EXAONE_MOE;
        }
        // The closing "</s>" is the only thing that separates these two here.
        return has("</s>") ? LLM_CHAT_TEMPLATE_FALCON3 : LLM_CHAT_TEMPLATE_GLMEDGE;
    }
    // Catches glmedge sources that build the role marker from a variable and so do not contain the
    // literal <|user|> and <|assistant|>.
    if (has("<|{{ item['role'] }}|>") && has("<|begin_of_image|>")) {
        return LLM_CHAT_TEMPLATE_GLMEDGE;
    }
    // A source with <|user|> that gets this far has no <|assistant|>, because the test for both
    // markers has already returned.
    if (has("<|user|>") && has("<|endoftext|>")) {
        return LLM_CHAT_TEMPLATE_ZEPHYR;
    }
    if (has("bos_token + message['role']")) {
        return LLM_CHAT_TEMPLATE_MONARCH;
    }
    if (has("<start_of_turn>")) {
        return LLM_CHAT_TEMPLATE_GEMMA;
    }
    // Template sources hold the escape as a backslash followed by n.
    if (has("'\\n\\nAssistant: ' + eos_token")) {
        return LLM_CHAT_TEMPLATE_ORION;
    }
    if (has("GPT4 Correct ")) {
        return LLM_CHAT_TEMPLATE_OPENCHAT;
    }
    if (has("USER: ") && has("ASSISTANT: ")) {
        return has("SYSTEM: ") ? LLM_CHAT_TEMPLATE_VICUNA_ORCA : LLM_CHAT_TEMPLATE_VICUNA;
    }
    if (has("### Instruction:") && has("<|EOT|>")) {
        return LLM_CHAT_TEMPLATE_DEEPSEEK;
    }
    if (has("<|START_OF_TURN_TOKEN|>") && has("<|USER_TOKEN|>")) {
        return LLM_CHAT_TEMPLATE_COMMAND_R;
    }
    if (has("<|start_header_id|>") && has("<|end_header_id|>")) {
        return LLM_CHAT_TEMPLATE_TARN3;
    }
    // Differs from the chatglm4 prefix, which has angle brackets around sop, so neither needle
    // matches the other's text.
    if (has("[gMASK]sop")) {
        return LLM_CHAT_TEMPLATE_CHATGLM3;
    }
    if (has("<用户>")) {
        return LLM_CHAT_TEMPLATE_MINICPM;
    }
    if (has("'Assistant: ' + message['content'] + eos_token")) {
        return LLM_CHAT_TEMPLATE_DEEPSEEK2;
    }
    // The bars and the low line in these markers are not ASCII characters. They must be kept byte
    // for byte, as an ordinary | or _ would never match.
    if (has("<｜Assistant｜>") && has("<｜User｜>") && has("<｜end▁of▁sentence｜>")) {
        return LLM_CHAT_TEMPLATE_DEEPSEEK3;
    }
    if (has("[|system|]") && has("[|assistant|]") && has("[|endofturn|]")) {
        return has("[|tool|]") ? LLM_CHAT_TEMPLATE_EXAONE4 : LLM_CHAT_TEMPLATE_EXAONE3;
    }
    if (has("rwkv-world") || has("{{- 'User: ' + message['content']|trim + '\\n\\n' -}}")) {
        return LLM_CHAT_TEMPLATE_RWKV_WORLD;
    }
    // A source without tool markers is the plain granite format. With them, the name of the
    // default system message variable separates 4.0 from 4.1, and both are rendered the same way.
    if (has("<|start_of_role|>")) {
        if (!has("<tool_call>") && !has("<tools>")) {
            return LLM_CHAT_TEMPLATE_GRANITE;
        }
        return has("g4_default_system_message") ? LLM_CHAT_TEMPLATE_GRANITE_4_0 : LLM_CHAT_TEMPLATE_GRANITE_4_1;
    }
    if (has("message['role'] + additional_special_tokens[0] + message['content'] + additional_special_tokens[1]")) {
        return LLM_CHAT_TEMPLATE_GIGACHAT;
    }
    if (has("<|role_start|>")) {
        return LLM_CHAT_TEMPLATE_MEGREZ;
    }
    if (has(" Ассистент:")) {
        return LLM_CHAT_TEMPLATE_YANDEX;
    }
    // The quotes belong to the needles: single quotes around HUMAN lead to bailing, double quotes
    // together with <think> to the thinking variant, and a literal HUMAN role tag with
    // <|role_end|> to bailing2.
    if (has("<role>ASSISTANT</role>") && has("'HUMAN'")) {
        return LLM_CHAT_TEMPLATE_BAILING;
    }
    if (has("<role>ASSISTANT</role>") && has("\"HUMAN\"") && has("<think>")) {
        return LLM_CHAT_TEMPLATE_BAILING_THINK;
    }
    if (has("<role>ASSISTANT</role>") && has("<role>HUMAN</role>") && has("<|role_end|>")) {
        return LLM_CHAT_TEMPLATE_BAILING2;
    }
    if (has("<|header_start|>") && has("<|header_end|>")) {
        return LLM_CHAT_TEMPLATE_TARN4;
    }
    if (has("<|endofuserprompt|>")) {
        return LLM_CHAT_TEMPLATE_UNNAMED;
    }
    if (has("<|extra_0|>") && has("<|extra_4|>")) {
        return LLM_CHAT_TEMPLATE_HUNYUAN_MOE;
    }
    if (has("<|start|>") && has("<|channel|>")) {
        return LLM_CHAT_TEMPLATE_GPT_OSS;
    }
    // Both hunyuan tests share the assistant marker, so the second marker decides. The opening
    // marker is tested first and wins if a source has both.
    if (has("<｜hy_Assistant｜>") && has("<｜hy_begin▁of▁sentence｜>")) {
        return LLM_CHAT_TEMPLATE_HUNYUAN_VL;
    }
    if (has("<｜hy_Assistant｜>") && has("<｜hy_place▁holder▁no▁3｜>")) {
        return LLM_CHAT_TEMPLATE_HUNYUAN_DENSE;
    }
    if (has("<|im_assistant|>assistant<|im_middle|>")) {
        return LLM_CHAT_TEMPLATE_KIMI_K2;
    }
    if (has("<seed:bos>")) {
        return LLM_CHAT_TEMPLATE_SEED_OSS;
    }
    // The two blanks before the first plus sign are part of the needle, since the text is matched
    // exactly as the template source writes it.
    if (has("'Assistant: '  + message['content'] + '<|separator|>")) {
        return LLM_CHAT_TEMPLATE_GROK_2;
    }
    if (has("[unused9]系统：[unused10]")) {
        return LLM_CHAT_TEMPLATE_PANGU_EMBEDDED;
    }
    if (has("<|begin|>") && has("<|end|>") && has("<|content|>")) {
        return LLM_CHAT_TEMPLATE_SOLAR_OPEN;
    }
    // Also the result for an empty text, as no needle can occur in it.
    return LLM_CHAT_TEMPLATE_UNKNOWN;
}

namespace {

// The "C" locale's isspace and toupper, independent of the locale the process runs in.
bool is_c_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Changes a to z and nothing else. Bytes of multi-byte UTF-8 characters pass through unchanged, so
// the text cannot be damaged.
char c_upper(char c) { return c >= 'a' && c <= 'z' ? (char) (c - 'a' + 'A') : c; }

std::string upper_all(const std::string & s) {
    std::string r = s;
    for (char & c : r) {
        c = c_upper(c);
    }
    return r;
}

// Role text of the bailing formats: user becomes HUMAN, every other role is upper-cased.
std::string bailing_role(const std::string & role) { return role == "user" ? std::string("HUMAN") : upper_all(role); }

// The tarn2 family: an opened instruction turn stays open until a reply closes it.
void render_tarn2(tarn_chat_template kind, const std::vector<const tarn_chat_message *> & chat, std::string & ss) {
    const bool strip = kind == LLM_CHAT_TEMPLATE_TARN2_SYS_STRIP;
    // The first turn is opened before any message is read, and in_turn starts as true so that the
    // loop does not open it again. This first opening has no "<s>" even in the bos variant. An
    // empty chat gives just "[INST] ".
    ss += "[INST] ";
    bool in_turn = true;
    for (const auto * msg : chat) {
        const std::string role = msg->role;
        const std::string content = strip ? tarn_chat_trim(msg->content) : std::string(msg->content);
        // Runs for the first message after a reply. Consecutive system and user messages therefore
        // share one opening.
        if (!in_turn) {
            ss += kind == LLM_CHAT_TEMPLATE_TARN2_SYS_BOS ? "<s>[INST] " : "[INST] ";
            in_turn = true;
        }
        if (role == "system") {
            // The plain variant puts the system text in bare, while the others wrap it. For the
            // sys variant, system S and user U give "[INST] <<SYS>>\nS\n<</SYS>>\n\nU [/INST]",
            // and a reply A then adds "A</s>".
            if (kind == LLM_CHAT_TEMPLATE_TARN2) {
                ss += content + "\n";
            } else {
                ss += "<<SYS>>\n" + content + "\n<</SYS>>\n\n";
            }
        } else if (role == "user") {
            ss += content + " [/INST]";
        } else {
            // Any role other than system and user is treated as a reply and closes the turn.
            ss += content + "</s>";
            in_turn = false;
        }
    }
}

// Mistral v1, v3 and v3-tekken: they differ in the blanks around the markers and in trimming.
void render_mistral(tarn_chat_template kind, const std::vector<const tarn_chat_message *> & chat, std::string & ss) {
    // lead stands before both instruction markers; gap stands after the opening one and before a
    // reply. User U and reply A give " [INST] U [/INST] A</s>" for v1, "[INST] U[/INST] A</s>" for
    // v3 and "[INST]U[/INST]A</s>" for v3-tekken.
    const std::string lead = kind == LLM_CHAT_TEMPLATE_MISTRAL_V1 ? " " : "";
    const std::string gap = kind == LLM_CHAT_TEMPLATE_MISTRAL_V3_TEKKEN ? "" : " ";
    const bool trim_replies = kind == LLM_CHAT_TEMPLATE_MISTRAL_V3;
    // Unlike the tarn2 renderer nothing is open yet, so the first message opens its own turn and
    // an empty chat gives an empty text.
    bool in_turn = false;
    for (const auto * msg : chat) {
        const std::string role = msg->role;
        const std::string content = msg->content;
        if (!in_turn) {
            ss += lead + "[INST]" + gap;
            in_turn = true;
        }
        if (role == "system") {
            ss += content + "\n\n";
        } else if (role == "user") {
            ss += content + lead + "[/INST]";
        } else {
            // Trimming applies to replies and only in v3; system and user texts are kept as they
            // are.
            ss += gap + (trim_replies ? tarn_chat_trim(content) : content) + "</s>";
            in_turn = false;
        }
    }
}

// Gemma: system texts wait for the next non-model turn and open it.
void render_gemma(const std::vector<const tarn_chat_message *> & chat, std::string & ss) {
    std::string pending;
    for (const auto * msg : chat) {
        const std::string role = msg->role;
        if (role == "system") {
            // Several system messages in a row are joined with nothing between them. Text still
            // pending after the last message is not written out.
            pending += tarn_chat_trim(msg->content);
            continue;
        }
        // The format calls the assistant "model"; other roles keep their names.
        const std::string turn = role == "assistant" ? "model" : role;
        ss += "<start_of_turn>" + turn + "\n";
        // A model turn leaves the pending text waiting. System S and user U give
        // "<start_of_turn>user\nS\n\nU<end_of_turn>\n".
        if (!pending.empty() && turn != "model") {
            ss += pending + "\n\n";
            pending.clear();
        }
        ss += tarn_chat_trim(msg->content) + "<end_of_turn>\n";
    }
}

// Orion: system texts wait for the next user turn.
void render_orion(const std::vector<const tarn_chat_message *> & chat, std::string & ss) {
    std::string pending;
    for (const auto * msg : chat) {
        const std::string role = msg->role;
        const std::string content = msg->content;
        if (role == "system") {
            pending += content;
        } else if (role == "user") {
            ss += "Human: ";
            if (!pending.empty()) {
                ss += pending + "\n\n";
                pending.clear();
            }
            // The user turn already writes the opening of the reply, which is why this format has
            // no separate opening for add_ass. System S, user U and reply A give "Human:
            // S\n\nU\n\nAssistant: </s>A</s>".
            ss += content + "\n\nAssistant: </s>";
        } else {
            ss += content + "</s>";
        }
    }
}

// Gigachat: only a leading system message is kept, right after the opening "<s>".
void render_gigachat(const std::vector<const tarn_chat_message *> & chat, std::string & ss) {
    size_t first = 0;
    ss += "<s>";
    // The size is tested first because chat[0] does not exist in an empty chat.
    if (!chat.empty() && std::string(chat[0]->role) == "system") {
        ss += std::string(chat[0]->content) + "<|message_sep|>";
        first = 1;
    }
    for (size_t i = first; i < chat.size(); i++) {
        const std::string role = chat[i]->role;
        const std::string content = chat[i]->content;
        if (role == "user") {
            // Each user message is followed by a block that announces an empty function list.
            // Later system messages and other roles match neither branch and are left out.
            ss += "user<|role_sep|>" + content + "<|message_sep|>available functions<|role_sep|>[]<|message_sep|>";
        } else if (role == "assistant") {
            ss += "assistant<|role_sep|>" + content + "<|message_sep|>";
        }
    }
}

}   // namespace

// Removes ASCII blanks at both ends and leaves inner ones alone. A text of nothing but blanks
// moves begin up to end, the second loop then does not run, and the result is empty.
std::string tarn_chat_trim(const std::string & text) {
    size_t begin = 0;
    size_t end = text.size();
    // The cast turns bytes above 127 into positive values; none of them equals a blank, so the end
    // of a UTF-8 character is never cut off.
    while (begin < end && is_c_space((unsigned char) text[begin])) {
        begin++;
    }
    while (end > begin && is_c_space((unsigned char) text[end - 1])) {
        end--;
    }
    return text.substr(begin, end - begin);
}

// Renders the chat in one format and returns the length in bytes, or -1 for a kind it cannot
// render. The text is built in a local string and moved into out at the end, so out is unchanged
// on -1. Each message's role and content must be valid C strings. Formats differ in how they treat
// other roles: some write any role name, some drop the message, some handle it as a reply.
int32_t tarn_chat_apply_builtin(tarn_chat_template kind, const std::vector<const tarn_chat_message *> & chat,
                                std::string & out, bool add_ass) {
    // Relies on UNKNOWN being above all the renderable kinds in the enum, so a new kind has to be
    // placed before it. The cast lets negative values be caught too.
    if ((int32_t) kind < 0 || kind >= LLM_CHAT_TEMPLATE_UNKNOWN) {
        return -1;
    }
    std::string ss;
    // The opening of the assistant's next turn; empty for formats that have none.
    std::string gen;
    const size_t n = chat.size();
    switch (kind) {
        case LLM_CHAT_TEMPLATE_CHATML:
            for (const auto * m : chat) {
                // The leading std::string is needed because two character pointers cannot be
                // added. User U gives "<|im_start|>user\nU<|im_end|>\n", and any role name is
                // written as it comes.
                ss += std::string("<|im_start|>") + m->role + "\n" + m->content + "<|im_end|>\n";
            }
            gen = "<|im_start|>assistant\n";
            break;
        case LLM_CHAT_TEMPLATE_TARN2:
        case LLM_CHAT_TEMPLATE_TARN2_SYS:
        case LLM_CHAT_TEMPLATE_TARN2_SYS_BOS:
        case LLM_CHAT_TEMPLATE_TARN2_SYS_STRIP: render_tarn2(kind, chat, ss); break;
        case LLM_CHAT_TEMPLATE_MISTRAL_V1:
        case LLM_CHAT_TEMPLATE_MISTRAL_V3:
        case LLM_CHAT_TEMPLATE_MISTRAL_V3_TEKKEN: render_mistral(kind, chat, ss); break;
        case LLM_CHAT_TEMPLATE_MISTRAL_V7:
        case LLM_CHAT_TEMPLATE_MISTRAL_V7_TEKKEN: {
            // The two v7 formats differ in this blank alone. Unlike in the earlier Mistral
            // formats, the system text has its own pair of markers, so there is no open turn to
            // keep track of.
            const std::string gap = kind == LLM_CHAT_TEMPLATE_MISTRAL_V7 ? " " : "";
            for (const auto * m : chat) {
                const std::string role = m->role;
                if (role == "system") {
                    ss += "[SYSTEM_PROMPT]" + gap + m->content + "[/SYSTEM_PROMPT]";
                } else if (role == "user") {
                    ss += "[INST]" + gap + m->content + "[/INST]";
                } else {
                    ss += gap + m->content + "</s>";
                }
            }
        } break;
        case LLM_CHAT_TEMPLATE_PHI3:
            for (const auto * m : chat) {
                ss += std::string("<|") + m->role + "|>\n" + m->content + "<|end|>\n";
            }
            gen = "<|assistant|>\n";
            break;
        case LLM_CHAT_TEMPLATE_PHI4:
            for (const auto * m : chat) {
                ss += std::string("<|im_start|>") + m->role + "<|im_sep|>" + m->content + "<|im_end|>";
            }
            gen = "<|im_start|>assistant<|im_sep|>";
            break;
        case LLM_CHAT_TEMPLATE_FALCON3:
            for (const auto * m : chat) {
                ss += std::string("<|") + m->role + "|>\n" + m->content + "\n";
            }
            gen = "<|assistant|>\n";
            break;
        case LLM_CHAT_TEMPLATE_ZEPHYR:
            for (const auto * m : chat) {
                ss += std::string("<|") + m->role + "|>\n" + m->content + "<|endoftext|>\n";
            }
            gen = "<|assistant|>\n";
            break;
        case LLM_CHAT_TEMPLATE_MONARCH:
            for (size_t i = 0; i < n; i++) {
                // The "<s>" separates messages and is left off the first one. One user message U
                // with add_ass gives "user\nU</s>\n<s>assistant\n".
                ss += std::string(i > 0 ? "<s>" : "") + chat[i]->role + "\n" + chat[i]->content + "</s>\n";
            }
            gen = "<s>assistant\n";
            break;
        case LLM_CHAT_TEMPLATE_GEMMA:
            render_gemma(chat, ss);
            gen = "<start_of_turn>model\n";
            break;
        case LLM_CHAT_TEMPLATE_ORION: render_orion(chat, ss); break;
        case LLM_CHAT_TEMPLATE_OPENCHAT:
            for (const auto * m : chat) {
                std::string role = m->role;
                if (role == "system") {
                    ss += std::string(m->content) + "<|end_of_turn|>";
                } else {
                    // The role is written with a capital, so user becomes "GPT4 Correct User: ".
                    // The guard leaves an empty role alone, as it has no first letter to change.
                    if (!role.empty()) {
                        role[0] = c_upper(role[0]);
                    }
                    ss += "GPT4 Correct " + role + ": " + m->content + "<|end_of_turn|>";
                }
            }
            gen = "GPT4 Correct Assistant:";
            break;
        // The two variants differ in the system line: orca labels it with "SYSTEM: ", plain vicuna
        // writes the bare text and an empty line. Roles other than the three handled are left out.
        case LLM_CHAT_TEMPLATE_VICUNA:
        case LLM_CHAT_TEMPLATE_VICUNA_ORCA:
            for (const auto * m : chat) {
                const std::string role = m->role;
                if (role == "system") {
                    if (kind == LLM_CHAT_TEMPLATE_VICUNA_ORCA) {
                        ss += std::string("SYSTEM: ") + m->content + "\n";
                    } else {
                        ss += std::string(m->content) + "\n\n";
                    }
                } else if (role == "user") {
                    ss += std::string("USER: ") + m->content + "\n";
                } else if (role == "assistant") {
                    ss += std::string("ASSISTANT: ") + m->content + "</s>\n";
                }
            }
            // Ends without a blank, although a finished reply has one after the colon; the model
            // is left to produce it.
            gen = "ASSISTANT:";
            break;
        case LLM_CHAT_TEMPLATE_DEEPSEEK:
            for (const auto * m : chat) {
                const std::string role = m->role;
                if (role == "system") {
                    // The system text gets no separator, so the first instruction marker follows
                    // it directly unless the text ends in a line break itself.
                    ss += m->content;
                } else if (role == "user") {
                    ss += std::string("### Instruction:\n") + m->content + "\n";
                } else if (role == "assistant") {
                    ss += std::string("### Response:\n") + m->content + "\n<|EOT|>\n";
                }
            }
            gen = "### Response:\n";
            break;
        case LLM_CHAT_TEMPLATE_DEEPSEEK2:
            for (const auto * m : chat) {
                const std::string role = m->role;
                if (role == "system") {
                    ss += std::string(m->content) + "\n\n";
                } else if (role == "user") {
                    ss += std::string("User: ") + m->content + "\n\n";
                } else if (role == "assistant") {
                    // Replies end with the end marker and no empty line, while system and user
                    // texts end with the empty line. The marker has the same non-ASCII characters
                    // that the detection looks for.
                    ss += std::string("Assistant: ") + m->content + "<｜end▁of▁sentence｜>";
                }
            }
            gen = "Assistant:";
            break;
        case LLM_CHAT_TEMPLATE_DEEPSEEK3:
            for (const auto * m : chat) {
                const std::string role = m->role;
                if (role == "system") {
                    ss += std::string(m->content) + "\n\n";
                } else if (role == "user") {
                    // User text has no closing marker; the next role marker ends it.
                    ss += std::string("<｜User｜>") + m->content;
                } else if (role == "assistant") {
                    ss += std::string("<｜Assistant｜>") + m->content + "<｜end▁of▁sentence｜>";
                }
            }
            gen = "<｜Assistant｜>";
            break;
        // The contents are joined without roles, separators or an opening for the reply, so
        // add_ass changes nothing here.
        case LLM_CHAT_TEMPLATE_DEEPSEEK_OCR:
            for (const auto * m : chat) {
                ss += m->content;
            }
            break;
        case LLM_CHAT_TEMPLATE_COMMAND_R:
            for (const auto * m : chat) {
                const std::string role = m->role;
                // A null marker means the role is unknown to this format, and its message is
                // skipped.
                const char * marker = role == "system"      ? "<|SYSTEM_TOKEN|>"
                                      : role == "user"      ? "<|USER_TOKEN|>"
                                      : role == "assistant" ? "<|CHATBOT_TOKEN|>"
                                                            : nullptr;
                if (marker) {
                    ss += std::string("<|START_OF_TURN_TOKEN|>") + marker + tarn_chat_trim(m->content) +
                          "<|END_OF_TURN_TOKEN|>";
                }
            }
            gen = "<|START_OF_TURN_TOKEN|><|CHATBOT_TOKEN|>";
            break;
        case LLM_CHAT_TEMPLATE_TARN3:
            // Trimmed content between fixed markers: user " U " gives
            // "<|start_header_id|>user<|end_header_id|>\n\nU<|eot_id|>".
            for (const auto * m : chat) {
                ss += std::string("<|start_header_id|>") + m->role + "<|end_header_id|>\n\n" +
                      tarn_chat_trim(m->content) + "<|eot_id|>";
            }
            gen = "<|start_header_id|>assistant<|end_header_id|>\n\n";
            break;
        case LLM_CHAT_TEMPLATE_CHATGLM3:
            ss += "[gMASK]sop";
            for (const auto * m : chat) {
                // The blank after the line break is part of this format; chatglm4 has none.
                // Messages have no end marker in either, so the next role marker closes them.
                ss += std::string("<|") + m->role + "|>\n " + m->content;
            }
            gen = "<|assistant|>";
            break;
        case LLM_CHAT_TEMPLATE_CHATGLM4:
            ss += "[gMASK]<sop>";
            for (const auto * m : chat) {
                ss += std::string("<|") + m->role + "|>\n" + m->content;
            }
            gen = "<|assistant|>\n";
            break;
        // Same message layout as chatglm4, but without the prefix and without a line break after
        // the final assistant marker.
        case LLM_CHAT_TEMPLATE_GLMEDGE:
            for (const auto * m : chat) {
                ss += std::string("<|") + m->role + "|>\n" + m->content;
            }
            gen = "<|assistant|>";
            break;
        // The user's text is followed by "<AI>", which already opens the reply, so no separate
        // opening is needed. All other roles are written as bare trimmed text.
        case LLM_CHAT_TEMPLATE_MINICPM:
            for (const auto * m : chat) {
                if (std::string(m->role) == "user") {
                    ss += "<用户>" + tarn_chat_trim(m->content) + "<AI>";
                } else {
                    ss += tarn_chat_trim(m->content);
                }
            }
            break;
        case LLM_CHAT_TEMPLATE_EXAONE3:
        case LLM_CHAT_TEMPLATE_EXAONE4:
            for (const auto * m : chat) {
                const std::string role = m->role;
                const std::string content = tarn_chat_trim(m->content);
                if (role == "system") {
                    ss += "[|system|]" + content + "[|endofturn|]\n";
                } else if (role == "user") {
                    // A user turn ends with a line break and without the end marker that the other
                    // roles carry.
                    ss += "[|user|]" + content + "\n";
                } else if (role == "assistant") {
                    // Tool results are written in exaone4 only; in exaone3 they match no branch
                    // and are left out.
                    ss += "[|assistant|]" + content + "[|endofturn|]\n";
                } else if (role == "tool" && kind == LLM_CHAT_TEMPLATE_EXAONE4) {
                    ss += "[|tool|]" + content + "[|endofturn|]\n";
                }
            }
            gen = "[|assistant|]";
            break;
        case LLM_CHAT_TEMPLATE_EXAONE_MOE:
            for (const auto * m : chat) {
                const std::string role = m->role;
                // The role is written as it is, so this test is what keeps unknown roles out of
                // the text.
                if (role == "system" || role == "user" || role == "assistant" || role == "tool") {
                    ss += "<|" + role + "|>\n" + tarn_chat_trim(m->content) + "<|endofturn|>\n";
                }
            }
            gen = "<|assistant|>\n";
            break;
        case LLM_CHAT_TEMPLATE_RWKV_WORLD:
            for (size_t i = 0; i < n; i++) {
                const std::string role = chat[i]->role;
                const std::string content = tarn_chat_trim(chat[i]->content);
                if (role == "system") {
                    ss += "System: " + content + "\n\n";
                } else if (role == "user") {
                    ss += "User: " + content + "\n\n";
                    // Here the opening of the reply depends on the position: it follows when the
                    // last message is from the user, whatever add_ass says. A chat ending in a
                    // reply gets none.
                    if (i + 1 == n) {
                        ss += "Assistant:";
                    }
                } else if (role == "assistant") {
                    ss += "Assistant: " + content + "\n\n";
                }
            }
            break;
        case LLM_CHAT_TEMPLATE_GRANITE:
            for (const auto * m : chat) {
                const std::string role = m->role;
                ss += "<|start_of_role|>" + role + "<|end_of_role|>";
                // The role name assistant_tool_call stays in the header and the extra marker
                // follows it. The 4.x formats below write the header as assistant instead.
                if (role == "assistant_tool_call") {
                    ss += "<|tool_call|>";
                }
                ss += std::string(m->content) + "<|end_of_text|>\n";
            }
            gen = "<|start_of_role|>assistant<|end_of_role|>";
            break;
        case LLM_CHAT_TEMPLATE_GRANITE_4_0:
        case LLM_CHAT_TEMPLATE_GRANITE_4_1:
            for (const auto * m : chat) {
                const std::string role = m->role;
                if (role == "assistant_tool_call") {
                    ss += "<|start_of_role|>assistant<|end_of_role|><|tool_call|>";
                } else {
                    ss += "<|start_of_role|>" + role + "<|end_of_role|>";
                }
                ss += std::string(m->content) + "<|end_of_text|>\n";
            }
            gen = "<|start_of_role|>assistant<|end_of_role|>";
            break;
        case LLM_CHAT_TEMPLATE_GIGACHAT:
            render_gigachat(chat, ss);
            gen = "assistant<|role_sep|>";
            break;
        case LLM_CHAT_TEMPLATE_MEGREZ:
            for (const auto * m : chat) {
                ss += std::string("<|role_start|>") + m->role + "<|role_end|>" + m->content + "<|turn_end|>";
            }
            gen = "<|role_start|>assistant<|role_end|>";
            break;
        // System messages match neither branch, so they do not appear in the rendered text.
        case LLM_CHAT_TEMPLATE_YANDEX:
            for (const auto * m : chat) {
                const std::string role = m->role;
                if (role == "user") {
                    ss += std::string(" Пользователь: ") + m->content + "\n\n";
                } else if (role == "assistant") {
                    ss += std::string(" Ассистент: ") + m->content + "\n\n";
                }
            }
            gen = " Ассистент:[SEP]";
            break;
        case LLM_CHAT_TEMPLATE_BAILING:
        case LLM_CHAT_TEMPLATE_BAILING_THINK:
            // No end marker: the next role tag closes a message. User U gives
            // "<role>HUMAN</role>U".
            for (const auto * m : chat) {
                ss += "<role>" + bailing_role(m->role) + "</role>" + m->content;
            }
            // The thinking variant differs only in this opening, which starts the reply inside a
            // think block.
            gen = kind == LLM_CHAT_TEMPLATE_BAILING_THINK ? "<role>ASSISTANT</role><think>" : "<role>ASSISTANT</role>";
            break;
        case LLM_CHAT_TEMPLATE_BAILING2:
            // A chat that does not begin with a system message gets this default one, and so does
            // an empty chat. The size test has to come first, since chat[0] needs an element.
            if (chat.empty() || std::string(chat[0]->role) != "system") {
                ss += "<role>SYSTEM</role>detailed thinking off<|role_end|>";
            }
            for (const auto * m : chat) {
                ss += "<role>" + bailing_role(m->role) + "</role>" + m->content + "<|role_end|>";
            }
            gen = "<role>ASSISTANT</role>";
            break;
        case LLM_CHAT_TEMPLATE_TARN4:
            for (const auto * m : chat) {
                ss += std::string("<|header_start|>") + m->role + "<|header_end|>\n\n" + tarn_chat_trim(m->content) +
                      "<|eot|>";
            }
            gen = "<|header_start|>assistant<|header_end|>\n\n";
            break;
        case LLM_CHAT_TEMPLATE_SMOLVLM:
            // Written once for the whole chat, not once for each message as in ChatML.
            ss += "<|im_start|>";
            for (const auto * m : chat) {
                const std::string role = m->role;
                if (role == "system") {
                    ss += std::string(m->content) + "\n\n";
                } else if (role == "user") {
                    ss += std::string("User: ") + m->content + "<end_of_utterance>\n";
                } else {
                    ss += std::string("Assistant: ") + m->content + "<end_of_utterance>\n";
                }
            }
            gen = "Assistant:";
            break;
        // The name table has no entry for this kind, so a caller gets it from template source
        // through <|endofuserprompt|> or by passing the enum value.
        case LLM_CHAT_TEMPLATE_UNNAMED:
            for (const auto * m : chat) {
                const std::string role = m->role;
                if (role == "system") {
                    ss += std::string("<|system|>") + m->content + "<|endofsystem|>";
                } else if (role == "user") {
                    ss += std::string("<|userprompt|>") + m->content + "<|endofuserprompt|>";
                } else {
                    ss += std::string("<|response|>") + m->content + "<|endofresponse|>";
                }
            }
            gen = "<|response|>";
            break;
        // The marker after a user message, <|extra_0|>, leads straight into the reply, which has
        // no opening of its own, so gen stays empty. Roles other than system and assistant are
        // handled like user.
        case LLM_CHAT_TEMPLATE_HUNYUAN_MOE:
            for (const auto * m : chat) {
                const std::string role = m->role;
                if (role == "system") {
                    ss += std::string("<|startoftext|>") + m->content + "<|extra_4|>";
                } else if (role == "assistant") {
                    ss += std::string(m->content) + "<|eos|>";
                } else {
                    ss += std::string("<|startoftext|>") + m->content + "<|extra_0|>";
                }
            }
            break;
        case LLM_CHAT_TEMPLATE_GPT_OSS:
            for (const auto * m : chat) {
                const std::string role = m->role;
                // Replies close with a different marker than all other roles. The opening for the
                // next reply stops after the role, before <|message|>, so the model itself writes
                // what comes between.
                ss +=
                    "<|start|>" + role + "<|message|>" + m->content + (role == "assistant" ? "<|return|>" : "<|end|>");
            }
            gen = "<|start|>assistant";
            break;
        case LLM_CHAT_TEMPLATE_HUNYUAN_DENSE:
        case LLM_CHAT_TEMPLATE_HUNYUAN_VL: {
            // The two formats put the role markers on opposite sides. For user text U, vl writes
            // the user marker after U, while dense writes it before U and adds the assistant
            // marker after it.
            const bool vl = kind == LLM_CHAT_TEMPLATE_HUNYUAN_VL;
            if (vl) {
                ss += "<｜hy_begin▁of▁sentence｜>";
            }
            for (size_t i = 0; i < n; i++) {
                const std::string role = chat[i]->role;
                const std::string content = chat[i]->content;
                if (role == "system") {
                    // A system message counts only as the first one; a later one is dropped.
                    if (i == 0) {
                        ss += content + "<｜hy_place▁holder▁no▁3｜>";
                    }
                } else if (role == "user") {
                    // The plus signs bind tighter than the conditional, so each branch is one
                    // complete turn.
                    ss += vl ? content + "<｜hy_User｜>" : "<｜hy_User｜>" + content + "<｜hy_Assistant｜>";
                } else if (role == "assistant") {
                    ss += vl ? content + "<｜hy_Assistant｜>"
                             : "<｜hy_Assistant｜>" + content + "<｜hy_place▁holder▁no▁2｜>";
                }
            }
        } break;
        case LLM_CHAT_TEMPLATE_KIMI_K2:
            for (const auto * m : chat) {
                // A role without a branch gets no header, but its content and the end marker are
                // still written. Tool results go under the system marker with the name tool.
                const std::string role = m->role;
                if (role == "system") {
                    ss += "<|im_system|>system<|im_middle|>";
                } else if (role == "user") {
                    ss += "<|im_user|>user<|im_middle|>";
                } else if (role == "assistant") {
                    ss += "<|im_assistant|>assistant<|im_middle|>";
                } else if (role == "tool") {
                    ss += "<|im_system|>tool<|im_middle|>";
                }
                ss += std::string(m->content) + "<|im_end|>";
            }
            gen = "<|im_assistant|>assistant<|im_middle|>";
            break;
        case LLM_CHAT_TEMPLATE_SEED_OSS:
            for (const auto * m : chat) {
                const std::string role = m->role;
                // Replies are trimmed and other roles kept as written. The conditional yields a
                // std::string in both cases, so the raw pointer is converted on the way.
                const std::string content = role == "assistant" ? tarn_chat_trim(m->content) : m->content;
                ss += "<seed:bos>" + role + "\n" + content + "<seed:eos>";
            }
            gen = "<seed:bos>assistant\n";
            break;
        case LLM_CHAT_TEMPLATE_GROK_2:
            for (const auto * m : chat) {
                const std::string role = m->role;
                if (role == "system") {
                    // System and user texts are trimmed, replies are not. The user is called
                    // "Human" in this format.
                    ss += "System: " + tarn_chat_trim(m->content) + "<|separator|>\n\n";
                } else if (role == "user") {
                    ss += "Human: " + tarn_chat_trim(m->content) + "<|separator|>\n\n";
                } else if (role == "assistant") {
                    ss += std::string("Assistant: ") + m->content + "<|separator|>\n\n";
                }
            }
            gen = "Assistant:";
            break;
        case LLM_CHAT_TEMPLATE_PANGU_EMBEDDED:
            // A non-empty chat without a leading system message gets an empty system block. Unlike
            // bailing2, an empty chat gets nothing.
            if (!chat.empty() && std::string(chat[0]->role) != "system") {
                ss += "[unused9]系统：[unused10]";
            }
            for (const auto * m : chat) {
                const std::string role = m->role;
                // Each known role has its own labelled prefix, and a null prefix drops the
                // message. The final opening is the assistant prefix alone, which the model
                // continues.
                const char * prefix = role == "system"      ? "[unused9]系统："
                                      : role == "user"      ? "[unused9]用户："
                                      : role == "assistant" ? "[unused9]助手："
                                      : role == "tool"      ? "[unused9]工具："
                                      : role == "function"  ? "[unused9]方法："
                                                            : nullptr;
                if (prefix) {
                    ss += std::string(prefix) + m->content + "[unused10]";
                }
            }
            gen = "[unused9]助手：";
            break;
        case LLM_CHAT_TEMPLATE_SOLAR_OPEN:
            for (const auto * m : chat) {
                ss += std::string("<|begin|>") + m->role + "<|content|>" + m->content + "<|end|>";
            }
            gen = "<|begin|>assistant";
            break;
        // Reached by a kind that passes the range test but has no case above, so a forgotten
        // renderer reports an error instead of giving an empty text.
        default: return -1;
    }
    // Appended after all messages, so the text ends where the model is to continue. For formats
    // that leave gen empty, add_ass has no effect.
    if (add_ass) {
        ss += gen;
    }
    out = std::move(ss);
    return (int32_t) out.size();
}

// Public entry: finds the kind for a template name or source, renders the messages and copies the
// text into the caller's buffer. It returns the full length of the text, which may be larger than
// length, or -1 if no format matches. A null buf or a length of 0 just measures the text, so a
// caller can ask for the size first and call again.
int32_t tarn_chat_apply_template(const char * tmpl, const tarn_chat_message * chat, size_t n_msg, bool add_ass,
                                 char * buf, int32_t length) {
    const std::string name = tmpl ? tmpl : "chatml";
    // Holds pointers into the caller's array, not copies, which suffices because they are used
    // only during this call.
    std::vector<const tarn_chat_message *> messages(n_msg);
    for (size_t i = 0; i < n_msg; i++) {
        messages[i] = &chat[i];
    }
    const tarn_chat_template kind = tarn_chat_detect_template(name);
    if (kind == LLM_CHAT_TEMPLATE_UNKNOWN) {
        return -1;
    }
    std::string text;
    const int32_t res = tarn_chat_apply_builtin(kind, messages, text, add_ass);
    if (res >= 0 && buf != nullptr && length > 0) {
        // Copies at most length bytes and fills the rest with zeros. A result smaller than length
        // means that the whole text and a terminator are in the buffer. With a length of 10, a
        // 10-byte text fits but has no terminator, so callers must go by the returned length.
        strncpy(buf, text.c_str(), (size_t) length);
    }
    return res;
}

// Writes at most len names and returns the total number of entries, so a call with len 0 gives the
// size for the array. The map is sorted by key, so the names come in byte order, starting with
// "bailing", and not in the order they are written in the table.
int32_t tarn_chat_builtin_templates(const char ** output, size_t len) {
    size_t i = 0;
    for (const auto & entry : tarn_chat_templates) {
        if (i >= len) {
            break;
        }
        // The pointers refer to the keys of the constant table. They stay valid while the program
        // runs and must not be freed.
        output[i++] = entry.first.c_str();
    }
    return (int32_t) tarn_chat_templates.size();
}
