#pragma once
// A scripted decision model behind the server's decision services. Questions come from the body's
// "questions" ({"id", "type", "options", "spoken"}: spoken gives the question spoken instructions), media
// from its "images" (texts) and the state from "state". Every prompt builder records its call and gives its task
// one label per score it will produce; the answer of a question lists its score slices. Header-only; the
// previous services come back on destruction.
#include "engine/decision/server-decision-model.h"

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarn_test {

struct fake_decision {
    std::mutex m;
    int n_parse = 0;                  // requests read
    std::vector<std::string> calls;   // "build:<ids>", "layout:<ids>", "question:<id>:<i>"
    int n_share = 0;

    fake_decision() : saved_(server_decision_services_current()) {
        server_decision_services & s = server_decision_services_current();
        s.parse_request = [this](server_context &, const common_json & body, bool) {
            std::lock_guard<std::mutex> lk(m);
            n_parse++;
            if (!body.contains("questions")) {
                throw std::invalid_argument("\"questions\" is required");
            }
            std::vector<decision_question> out;
            for (const auto & q : body.at("questions")) {
                decision_question d;
                d.id = q.at("id").get<std::string>();
                const std::string type = q.value("type", std::string("choice"));
                d.type = type == "score"  ? DECISION_QUESTION_SCORE
                         : type == "noul" ? DECISION_QUESTION_NOUL
                                          : DECISION_QUESTION_CHOICE;
                for (const auto & key : q.at("options").get<std::vector<std::string>>()) {
                    d.options.push_back({key, common_json()});
                }
                if (q.value("spoken", false)) {
                    d.instructions = common_json{{"type", "input_audio"}};
                }
                out.push_back(d);
            }
            return out;
        };
        s.parse_media = [](server_context &, const common_json & body, decision_media & media) {
            for (const auto & img : body.value("images", common_json::array())) {
                const std::string t = img.get<std::string>();
                media.emplace_back(t.begin(), t.end());
            }
            return body.value("state", common_json("s"));
        };
        s.build_prompt = [this](server_context &, server_task & task, const common_json &, const decision_media &,
                                const std::vector<decision_question> & qs) { group("build", task, qs); };
        s.check_prompt_layout = [this](server_context &, server_task & task, const common_json &,
                                       const decision_media &,
                                       const std::vector<decision_question> & qs) { group("layout", task, qs); };
        s.tokenize_prompt = [this](server_context &, server_task & task, const common_json &, const decision_media &,
                                   const std::vector<decision_question> &, const decision_question & q, int32_t i) {
            std::lock_guard<std::mutex> lk(m);
            calls.push_back("question:" + q.id + ":" + std::to_string(i));
            // the second task of a choice scores one option fewer
            task.decision.labels.assign(q.options.size() - (size_t) i, 0);
        };
        s.share_prefixes = [this](server_context &, std::vector<server_task> &, int32_t) {
            std::lock_guard<std::mutex> lk(m);
            n_share++;
        };
        s.result_json = [](server_context &, const decision_question &, const std::vector<std::vector<float>> & slices,
                           bool media) {
            return common_json{{"slices", slices}, {"media", media}};
        };
    }
    ~fake_decision() { server_decision_services_current() = saved_; }
    fake_decision(const fake_decision &) = delete;
    fake_decision & operator=(const fake_decision &) = delete;

private:
    server_decision_services saved_;

    void group(const char * what, server_task & task, const std::vector<decision_question> & qs) {
        std::lock_guard<std::mutex> lk(m);
        std::string c = std::string(what) + ":";
        size_t n = 0;
        for (const auto & q : qs) {
            c += q.id;
            n += q.options.size();
        }
        calls.push_back(c);
        task.decision.labels.assign(n, 0);
    }
};

}   // namespace tarn_test
