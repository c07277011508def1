// The architecture records: every name of the name table that has a class is served by exactly one
// record, records name only architectures of the table, and making a recorded architecture gives an
// object of a class of its own that knows its architecture.
#include "models/tarn-arch-base.h"
#include "models/classic/classic.h"
#include "models/cohere/cohere.h"
#include "models/encoders/encoders.h"
#include "models/experts/experts.h"
#include "models/gemma/gemma.h"
#include "models/inkling/inkling.h"
#include "models/mamba/mamba.h"
#include "models/qwen/qwen.h"
#include "loader/tarn-arch.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <typeinfo>

namespace {

// Names of the table that have deliberately no class.
const std::set<std::string> k_classless = {"gptj"};

// How many records serve each architecture.
std::map<tarn_arch, int> record_counts() {
    // Goes through the archs list of each record and not through tarn_arch_record_of, so the tests
    // can hold the list and the lookup against each other.
    std::map<tarn_arch, int> counts;
    for (const tarn_arch_record * record : tarn_arch_records()) {
        for (tarn_arch arch : record->archs) {
            // A first visit creates the entry at zero before the increment. An architecture named
            // by two records, or twice within one record, therefore ends at 2, while one that no
            // record names has no entry in the map.
            counts[arch]++;
        }
    }
    return counts;
}

// Goes through the general factory, which throws for an architecture without a class, as the last
// test of the registry shows. The tests that expect a class can therefore fail by exception as
// well as by a null pointer.
tarn_model_ptr make_model(tarn_arch arch) { return tarn_model_create(arch, tarn_model_default_params()); }

TEST(ArchRegistry, EveryNameWithAClassHasExactlyOneRecord) {
    const std::map<tarn_arch, int> counts = record_counts();
    // Counts the names that are expected to have a class, for the floor checked after the loop.
    int n_named = 0;
    for (const auto & [arch, name] : tarn_arch_names) {
        if (arch == LLM_ARCH_UNKNOWN) {
            continue;
        }
        const auto it = counts.find(arch);
        // An architecture that no record serves is absent from the map. It has to read as zero
        // here so that the expectations below report it by name.
        const int n = it == counts.end() ? 0 : it->second;
        if (k_classless.count(name) != 0) {
            EXPECT_EQ(n, 0) << name << " has deliberately no class";
            // The lookup by architecture is checked beside the count, so a list and a lookup that
            // disagree about a classless name are noticed.
            EXPECT_EQ(tarn_arch_record_of(arch), nullptr) << name;
            continue;
        }
        n_named++;
        EXPECT_EQ(n, 1) << name;
        EXPECT_NE(tarn_arch_record_of(arch), nullptr) << name;
    }
    // Without this floor an empty or badly truncated name table would pass, since the loop body
    // would hardly run.
    EXPECT_GT(n_named, 100);
}

TEST(ArchRegistry, RecordsNameOnlyArchitecturesOfTheTable) {
    for (const tarn_arch_record * record : tarn_arch_records()) {
        // This has to be an ASSERT, because the next lines read through the pointer.
        ASSERT_NE(record, nullptr);
        EXPECT_NE(record->make, nullptr);
        EXPECT_NE(record->archs.size(), 0u);
        for (tarn_arch arch : record->archs) {
            // These two stop the test before the name lookup below, which is meaningful for values
            // of the table.
            ASSERT_NE(arch, LLM_ARCH_UNKNOWN);
            ASSERT_EQ(tarn_arch_names.count(arch), 1u) << "value " << (int) arch;
            // The round trip from value to name and back also fails when two values share one
            // name, because the name can lead back to just one of them.
            EXPECT_EQ(tarn_arch_from_string(tarn_arch_name(arch)), arch) << tarn_arch_name(arch);
        }
    }
}

TEST(ArchRegistry, NoArchitectureIsClaimedTwice) {
    std::map<tarn_arch, const tarn_arch_record *> owner;
    for (const tarn_arch_record * record : tarn_arch_records()) {
        for (tarn_arch arch : record->archs) {
            // emplace keeps the first owner and reports fresh as false on a second claim. That
            // includes a record that lists the same architecture twice.
            const auto [it, fresh] = owner.emplace(arch, record);
            EXPECT_TRUE(fresh) << tarn_arch_name(arch) << " is claimed by two records";
            (void) it;
        }
    }
}

TEST(ArchRegistry, EachRecordedArchitectureMakesAClassOfItsOwn) {
    std::map<std::type_index, std::string> made_by;
    for (const tarn_arch_record * record : tarn_arch_records()) {
        for (tarn_arch arch : record->archs) {
            const std::string name = tarn_arch_name(arch);
            tarn_model_ptr model = make_model(arch);
            ASSERT_NE(model, nullptr) << name;
            EXPECT_EQ(model->arch, arch) << name;
            // The graph builder side is reached through a second base class, so the cast starts
            // from the model pointer and succeeds only if the made class has both.
            EXPECT_NE(dynamic_cast<const tarn_arch_graph_slots *>(model.get()), nullptr) << name;
            // typeid has to see the object through a reference to report its dynamic class.
            // Applied to the pointer it would give the same type for every model, and the
            // uniqueness check would fail at the second one.
            const tarn_model & made = *model;
            const auto [it, fresh] = made_by.emplace(std::type_index(typeid(made)), name);
            EXPECT_TRUE(fresh) << name << " makes the class of " << it->second;
        }
    }
}

// Names whose class is easy to mistake: classes of one file or one macro, a class without a file of
// its own, a name that differs from its class, and a variant the loader picks by a key.
TEST(ArchRegistry, NamesMakeTheirClasses) {
    // std::type_index wraps the result of typeid in something that can be stored in a table and
    // compared, which std::type_info itself does not allow by copy.
    struct row {
        const char * name;
        std::type_index type;
    };
    const row rows[] = {
        {"gemma", typeid(tarn_model_gemma)},
        {"gemma2", typeid(tarn_model_gemma2)},
        {"gemma3", typeid(tarn_model_gemma3)},
        {"starcoder", typeid(tarn_model_starcoder)},
        {"starcoder2", typeid(tarn_model_starcoder2)},
        {"command-r", typeid(tarn_model_command_r)},
        {"cohere2", typeid(tarn_model_cohere2)},
        {"qwen3", typeid(tarn_model_qwen3)},
        {"qwen3tts", typeid(tarn_model_qwen3tts)},
        {"mamba2", typeid(tarn_model_mamba2)},
        {"nomic-bert-moe", typeid(tarn_model_nomic_bert_moe)},
        {"gpt-oss", typeid(tarn_model_openai_moe)},
        {"inkling2", typeid(tarn_model_inkling2)},
        {"inkling2_loop", typeid(tarn_model_inkling2_loop)},
    };
    for (const row & r : rows) {
        const tarn_arch arch = tarn_arch_from_string(r.name);
        // Stops on a misspelt or removed name, so the failure names the row and not the factory.
        ASSERT_NE(arch, LLM_ARCH_UNKNOWN) << r.name;
        tarn_model_ptr model = make_model(arch);
        ASSERT_NE(model, nullptr) << r.name;
        const tarn_model & made = *model;
        EXPECT_EQ(std::type_index(typeid(made)), r.type) << r.name;
        EXPECT_EQ(model->arch, arch) << r.name;
    }
}

TEST(ArchRegistry, ClasslessAndUnknownArchitecturesHaveNone) {
    // The builtin factory answers null for an architecture without a class, while the general one
    // used by make_model throws. Both behaviours are pinned here.
    EXPECT_EQ(tarn_model_create_builtin(LLM_ARCH_GPTJ, tarn_model_default_params()), nullptr);
    EXPECT_EQ(tarn_model_create_builtin(LLM_ARCH_UNKNOWN, tarn_model_default_params()), nullptr);
    try {
        make_model(LLM_ARCH_GPTJ);
        // Reached when nothing was thrown. An exception of another type passes the handler below
        // and is reported by the test framework as a failure.
        FAIL() << "gptj made a model";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "unsupported model architecture: 'gptj'");
    }
}

}   // namespace
