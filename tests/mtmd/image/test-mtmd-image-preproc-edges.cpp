// Pictures of any size a request can send reach each vision family's preprocessor: each is
// prepared or refused with an exception, and none stops the process (each family runs in a child
// so that an abort is seen as one).
#include "context/mtmd-context.h"
#include "image/mtmd-image-preproc.h"
#include "image/mtmd-image.h"
#include "mtmd.h"

#include "abort-capture.h"
#include "mtmd-cpu-params.h"
#include "mtmd-log-lines.h"
#include "mtmd-quiet-log.h"
#include "projector-fixtures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

const ::testing::Environment * const k_quiet_log = ::testing::AddGlobalTestEnvironment(new mtmd_quiet_log);

struct size_row {
    const char * name;
    int32_t nx, ny;
};

// The sides a request can give: single pixels, lines, odd and very long sides, a large square.
const std::vector<size_row> & size_rows() {
    static const std::vector<size_row> rows = {
        {"1 x 1", 1, 1},       {"1 x 2", 1, 2},         {"2 x 1", 2, 1},       {"1 x 997", 1, 997},
        {"997 x 1", 997, 1},   {"3 x 4000", 3, 4000},   {"4000 x 3", 4000, 3}, {"13 x 13", 13, 13},
        {"17 x 31", 17, 31},   {"640 x 480", 640, 480}, {"8192 x 2", 8192, 2}, {"2048 x 2048", 2048, 2048},
        {"5 x 8191", 5, 8191},
    };
    return rows;
}

// The families whose fixture file the load refuses, since their preprocessors fix part of the
// geometry the fixture sizes otherwise; null for the others.
const char * load_refusal(const std::string & type) {
    if (type == "inkling") {
        return "init_vision: inkling pictures are cut into 40-pixel patches, but the projector's patch size is 8\n";
    }
    if (type == "granite4_vision") {
        return "init_vision: granite4_vision tiles pictures over clip.vision.image_grid_pinpoints, which the "
               "projector lacks\n";
    }
    return nullptr;
}

TEST(ImagePreprocEdges, PreprocessorGeometryIsCheckedAtLoad) {
    for (const char * type : {"inkling", "granite4_vision"}) {
        projector_file f(3);
        f.add_model(projector_fixture_type(type), projector_dims{});
        const std::string path = f.write_temp("preproc-geometry");
        mtmd_context_params p = tarn_test::mtmd_cpu_test_params();
        mtmd_log_lines log;
        mtmd_context * ctx = mtmd_init_from_file(path.c_str(), nullptr, p);
        EXPECT_EQ(ctx, nullptr) << type;
        mtmd_free(ctx);
        EXPECT_TRUE(
            log.has(std::string("mtmd_init_from_file: error: ") + load_refusal(type) + "\n", NABLA_LOG_LEVEL_ERROR))
            << type << ": " << (log.lines.empty() ? "" : log.lines.back());
        std::remove(path.c_str());
    }
}

TEST(ImagePreprocEdges, EveryVisionFamilyPreparesOrRefusesEverySize) {
    int n_families = 0;
    for (const projector_type_desc & t : projector_fixture_types()) {
        if (t.modality != "vision") {
            continue;
        }
        ++n_families;
        projector_file f(3);
        f.add_model(t, projector_dims{});
        const std::string path = f.write_temp("preproc-edges");
        std::string outcomes;
        const abort_result r = run_expect_abort([&] {
            mtmd_context_params p = tarn_test::mtmd_cpu_test_params();
            mtmd_context * ctx = mtmd_init_from_file(path.c_str(), nullptr, p);
            if (ctx == nullptr || ctx->image_preproc == nullptr) {
                fprintf(stderr, "no preprocessor\n");   // a refusal at load is checked below
                mtmd_free(ctx);
                return;
            }
            for (const size_row & s : size_rows()) {
                mtmd_image_u8 img;
                mtmd_image_u8_set_size(img, {s.nx, s.ny}, false);
                for (size_t i = 0; i < img.buf.size(); ++i) {
                    img.buf[i] = (uint8_t) (i * 37);
                }
                fprintf(stderr, "size %s: ", s.name);
                try {
                    const mtmd_image_preproc_out out = ctx->image_preproc->preprocess(img);
                    fprintf(stderr, "prepared\n");
                } catch (const std::exception & e) {
                    fprintf(stderr, "refused: %s\n", e.what());
                }
            }
            mtmd_free(ctx);
        });
        std::remove(path.c_str());
        EXPECT_FALSE(r.aborted) << t.type_name << "\n" << r.err;
        EXPECT_EQ(r.err.find("no preprocessor") != std::string::npos, load_refusal(t.type_name) != nullptr)
            << t.type_name << "\n"
            << r.err;
        EXPECT_TRUE(r.exited) << t.type_name << "\n" << r.err;
        if (!r.aborted && r.err.find("no preprocessor") == std::string::npos) {
            // every size reported an outcome
            size_t n = r.err.compare(0, 5, "size ") == 0 ? 1 : 0;
            for (size_t at = r.err.find("\nsize "); at != std::string::npos; at = r.err.find("\nsize ", at + 1)) {
                ++n;
            }
            EXPECT_EQ(n, size_rows().size()) << t.type_name << "\n" << r.err;
        }
    }
    EXPECT_GT(n_families, 40);
}

}   // namespace
