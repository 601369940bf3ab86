// A PAdES signature as the service makes one (inspect_pdf, then sign_pdf) against an in-process
// detached CMS over the same bytes with the same RSA-2048 PKCS#12 file, measured in the same run,
// on three PDFs written at start: ~30 MiB of large images over a few hundred objects, 2 000 pages
// of text with tens of thousands of objects, and one page.
//
//   pades_bench [rounds] [memory_runs]   (15 and 3; the 2 000-page file gets twice the rounds and
//                                         the one-page file twenty times)
//
// Targets: 30 MiB <= 1.5x the baseline, 2 000 pages <= 3x, one page <= 1.3x (medians); the peak
// resident memory one PAdES signature of the 30 MiB file adds <= 2.5x the document. Memory is
// measured in a fresh child process per measurement, whose high-water mark is reset by writing
// "5" to /proc/self/clear_refs (Linux 4.0+) once the document and the signer are loaded; one plain
// copy of the document, measured the same way, shows that the method sees a known allocation.
// The time of each step (inspect, prepare, range hash, CMS, place) is printed beside them.

#include "crypto/cades_sign.hpp"
#include "crypto/openssl_util.hpp"
#include "crypto/pkcs12_signer.hpp"
#include "pdf/pdf_inspection.hpp"
#include "pdf/pdf_signature.hpp"
#include "signing/pdf_signing.hpp"
#include "support/test_pki.hpp"
#include "synthetic_pdf.hpp"

#include <openssl/x509.h>

#include <malloc.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace quorvel;
using Clock = std::chrono::steady_clock;

constexpr const char* PASSWORD = "senha-de-bancada";
constexpr double MIB = 1024.0 * 1024.0;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

double time_ms(const std::function<void()>& run) {
    const auto start = Clock::now();
    run();
    return ms_since(start);
}

// What the service does with a PAdES request once the body is read, before the answer.
SignedPdf pades_sign(ByteView document, const std::shared_ptr<Signer>& signer) {
    const PdfInspection inspection = inspect_pdf(document);
    PdfSignatureOptions options;
    options.reason = "Concordo com os termos";
    options.location = "Brasília";
    return sign_pdf(document, inspection, std::move(options), signer);
}

void detached_sign(ByteView document, const std::shared_ptr<Signer>& signer) {
    const auto [envelope, instant] = sign_bytes_cades_detached(document, signer);
    if (envelope.empty()) throw std::runtime_error("empty envelope");
}

// The machine is shared: its load beside the figures says how far to trust them.
std::string load_average() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

std::string command_output(const std::string& command) {
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        std::array<char, 4096> chunk{};
        std::size_t read = 0;
        while ((read = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) {
            output.append(chunk.data(), read);
        }
        pclose(pipe);
    }
    return output;
}

bool on_path(const char* program) {
    return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

// qpdf's verdict on a file, when qpdf is installed; informative only.
std::string qpdf_check(const std::filesystem::path& file) {
    if (!on_path("qpdf")) return "qpdf not installed";
    const std::string output =
        command_output("qpdf --check '" + file.string() + "' 2>&1; echo rc=$?");
    if (output.find("No syntax or stream encoding errors found") != std::string::npos &&
        output.find("rc=0") != std::string::npos) {
        return "ok";
    }
    const std::size_t line_end = output.find('\n');
    return "FAILED: " + output.substr(0, line_end);
}

// How many signatures pdfsig finds and how many of them it calls valid (the test PKI's root is
// not in NSS's store, so only the signature itself is judged); informative only.
std::string pdfsig_check(const std::filesystem::path& file) {
    if (!on_path("pdfsig")) return "pdfsig not installed";
    const std::string output = command_output("pdfsig '" + file.string() + "' 2>&1");
    const auto count = [&output](const std::string& needle) {
        std::size_t found = 0;
        for (std::size_t at = output.find(needle); at != std::string::npos;
             at = output.find(needle, at + 1)) {
            ++found;
        }
        return found;
    };
    return std::to_string(count("Signature Validation: Signature is Valid")) + " valid of " +
           std::to_string(count("- Signer Certificate Common Name:")) + " (pdfsig)";
}

long long status_bytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string key = field;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + key.size()) * 1024;
    }
    return -1;
}

// The child of one memory measurement: loads the signer and the document, warms the code up on
// a one-page file, resets the high-water mark and prints what one signature adds to it.
int memory_child(const std::string& mode, const std::string& pdf_path, const std::string& p12) {
    load_openssl_providers();
    const auto signer = std::make_shared<Pkcs12Signer>(p12, PASSWORD);
    const Bytes document = test::read_file(pdf_path);
    const Bytes small = bench::make_one_page_pdf();
    const auto run = [&](ByteView bytes) {
        if (mode == "pades") {
            const SignedPdf signed_pdf = pades_sign(bytes, signer);
            if (signed_pdf.update.empty()) throw std::runtime_error("empty update");
        } else if (mode == "copy") {
            const Bytes copy(bytes.begin(), bytes.end());
            if (copy.size() != bytes.size()) throw std::runtime_error("short copy");
        } else {
            detached_sign(bytes, signer);
        }
    };
    run(small);
    malloc_trim(0);
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5" << std::flush;
    if (!clear) {
        std::printf("unavailable: /proc/self/clear_refs refused the reset\n");
        return 0;
    }
    const long long before = status_bytes("VmRSS:");
    if (const long long mark = status_bytes("VmHWM:"); mark > before + 4 * 1024 * 1024) {
        std::printf("unavailable: the high-water mark stayed at %lld bytes over %lld resident\n",
                    mark, before);
        return 0;
    }
    run(document);
    const long long peak = status_bytes("VmHWM:");
    std::printf("growth %lld before %lld peak %lld\n", peak - before, before, peak);
    return 0;
}

struct MemoryFigure {
    bool measured = false;
    double growth_bytes = 0;  // median over the runs
    std::string note;
};

MemoryFigure measure_memory(const std::filesystem::path& self, const std::string& mode,
                            const std::filesystem::path& pdf, const std::filesystem::path& p12,
                            int runs) {
    MemoryFigure figure;
    std::vector<double> growths;
    for (int i = 0; i < runs; ++i) {
        const std::string output = command_output("'" + self.string() + "' --memory " + mode +
                                                  " '" + pdf.string() + "' '" + p12.string() + "'");
        long long growth = 0, before = 0, peak = 0;
        if (std::sscanf(output.c_str(), "growth %lld before %lld peak %lld", &growth, &before,
                        &peak) != 3) {
            figure.note = output.empty() ? "the child printed nothing" : output;
            return figure;
        }
        growths.push_back(static_cast<double>(growth));
    }
    figure.measured = true;
    figure.growth_bytes = median(growths);
    return figure;
}

struct Sample {
    std::string name;
    Bytes document;
    double target = 0;
    int round_factor = 1;  // the smaller files get more rounds: the machine's noise weighs more
};

struct Phases {
    double inspect = 0, prepare = 0, range_hash = 0, cms = 0, place = 0;
    double page_geometry = 0;  // not a step of its own: prepare_pdf_signature calls it
    double whole = 0;          // inspect_pdf + sign_pdf, in the same rounds
    double sum() const { return inspect + prepare + range_hash + cms + place; }
};

// Each step of a PAdES signature on its own, medians over `rounds`: where the time of inspect_pdf
// and sign_pdf goes.
Phases measure_phases(ByteView document, const std::shared_ptr<Signer>& signer, int rounds) {
    std::vector<double> inspect, prepare, range_hash, cms, place, page_geometry, whole;
    const std::string holder = [&signer] {
        std::array<char, 256> name{};
        X509_NAME_get_text_by_NID(X509_get_subject_name(signer->certificate()), NID_commonName,
                                  name.data(), static_cast<int>(name.size()));
        return std::string(name.data());
    }();
    for (int i = 0; i < rounds; ++i) {
        PdfInspection inspection;
        inspect.push_back(time_ms([&] { inspection = inspect_pdf(document); }));
        PdfSignatureOptions options;
        options.signer_name = holder;
        options.reason = "Concordo com os termos";
        options.location = "Brasília";
        options.signing_time =
            std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        PreparedPdfSignature prepared;
        prepare.push_back(
            time_ms([&] { prepared = prepare_pdf_signature(document, inspection, options); }));
        Bytes digest;
        range_hash.push_back(time_ms([&] { digest = pdf_byte_range_sha256(document, prepared); }));
        Bytes envelope;
        cms.push_back(time_ms([&] { envelope = sign_pades_cms(digest, signer); }));
        place.push_back(time_ms([&] { place_pdf_signature(prepared, envelope); }));
        whole.push_back(time_ms([&] { pades_sign(document, signer); }));
        page_geometry.push_back(time_ms([&] {
            if (!pdf_page_geometry(document, 1)) throw std::runtime_error("no first page");
        }));
    }
    return {median(inspect), median(prepare),       median(range_hash), median(cms),
            median(place),   median(page_geometry), median(whole)};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--memory") {
        try {
            return memory_child(argv[2], argv[3], argv[4]);
        } catch (const std::exception& e) {
            std::printf("failed: %s\n", e.what());
            return 1;
        }
    }
    const int rounds = std::max(1, argc > 1 ? std::atoi(argv[1]) : 15);
    const int memory_runs = std::max(1, argc > 2 ? std::atoi(argv[2]) : 3);
    load_openssl_providers();

    test::TempDir dir;
    const auto p12 = dir / "assinante.p12";
    const test::TestPki& pki = test::TestPki::shared();
    test::write_pkcs12(
        p12, pki.issue(test::KeyType::Rsa2048, test::CertOptions::with_cn("Assinante de Bancada")),
        pki, test::P12Options{std::string(PASSWORD)});
    const std::shared_ptr<Signer> signer = std::make_shared<Pkcs12Signer>(p12.string(), PASSWORD);

    const auto made = Clock::now();
    std::vector<Sample> samples;
    samples.push_back({"30 MiB, images", bench::make_image_pdf(120, 30.0), 1.5, 1});
    samples.push_back({"2 000 pages, text", bench::make_text_pdf(2000, 8), 3.0, 2});
    samples.push_back({"one page", bench::make_one_page_pdf(), 1.3, 20});
    std::printf("files written in %.0f ms; load average %s\n", ms_since(made),
                load_average().c_str());

    std::printf("\n%-20s %12s %9s %7s  %-14s %s\n", "file", "size", "objects", "pages",
                "qpdf --check", "inspect_pdf");
    std::vector<std::filesystem::path> paths;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const Sample& sample = samples[i];
        paths.push_back(dir / ("amostra-" + std::to_string(i) + ".pdf"));
        test::write_file(paths.back(), sample.document);
        std::string inspected;
        int pages = 0;
        try {
            const auto start = Clock::now();
            pages = inspect_pdf(sample.document).page_count;
            std::array<char, 64> text{};
            std::snprintf(text.data(), text.size(), "ok, %.1f ms", ms_since(start));
            inspected = text.data();
        } catch (const std::exception& e) {
            inspected = std::string("REFUSED: ") + e.what();
        }
        std::printf("%-20s %8.2f MiB %9d %7d  %-14s %s\n", sample.name.c_str(),
                    static_cast<double>(sample.document.size()) / MIB,
                    bench::object_count(sample.document), pages, qpdf_check(paths.back()).c_str(),
                    inspected.c_str());
    }

    // One signature of each file kept and shown to the verifiers at hand, so that what is timed
    // is a signature they accept.
    std::printf("\n%-20s %s\n", "signed file", "checks");
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const SignedPdf signed_pdf = pades_sign(samples[i].document, signer);
        Bytes whole = samples[i].document;
        whole.insert(whole.end(), signed_pdf.update.begin(), signed_pdf.update.end());
        const auto path = dir / ("assinado-" + std::to_string(i) + ".pdf");
        test::write_file(path, whole);
        const bool hash_right = signed_pdf.signed_sha256 == sha256(whole);
        std::printf("%-20s update %zu bytes; signed_sha256 %s; qpdf --check: %s; %s\n",
                    samples[i].name.c_str(), signed_pdf.update.size(),
                    hash_right ? "right" : "WRONG", qpdf_check(path).c_str(),
                    pdfsig_check(path).c_str());
    }

    std::printf(
        "\ntime per signature, median of the rounds, RSA-2048 PKCS#12; the three ways take turns "
        "in\nrotating order. A/A: the baseline run a second time against itself, the noise of the "
        "machine\n%-20s %7s %14s %18s %8s %8s %7s\n",
        "file", "rounds", "detached CMS ms", "inspect+sign_pdf ms", "ratio", "target", "A/A");
    bool all_met = true;
    for (const Sample& sample : samples) {
        const ByteView document = sample.document;
        detached_sign(document, signer);
        pades_sign(document, signer);
        std::vector<double> baseline, pades, control;
        const std::array<std::function<void()>, 3> ways = {
            [&] { baseline.push_back(time_ms([&] { detached_sign(document, signer); })); },
            [&] { pades.push_back(time_ms([&] { pades_sign(document, signer); })); },
            [&] { control.push_back(time_ms([&] { detached_sign(document, signer); })); },
        };
        const int sample_rounds = rounds * sample.round_factor;
        for (int i = 0; i < sample_rounds; ++i) {
            for (std::size_t k = 0; k < ways.size(); ++k) {
                ways[(static_cast<std::size_t>(i) + k) % ways.size()]();
            }
        }
        const double ratio = median(pades) / median(baseline);
        const bool met = ratio <= sample.target;
        all_met = all_met && met;
        std::printf("%-20s %7d %14.2f %18.2f %7.2fx %6.1fx %-6s %6.2fx\n", sample.name.c_str(),
                    sample_rounds, median(baseline), median(pades), ratio, sample.target,
                    met ? "met" : "MISSED", median(control) / median(baseline));
    }

    std::printf(
        "\nsteps of a PAdES signature, median ms (as many rounds as above)\n"
        "  measured: inspect_pdf + sign_pdf, timed in the same rounds as the steps\n"
        "  rest:     what sign_pdf spends besides the steps (measured less their sum)\n"
        "  page 1:   pdf_page_geometry(document, 1) alone: about what one reading of the file by "
        "qpdf costs\n"
        "  doc SHA:  one SHA-256 pass over the document\n"
        "%-20s %8s %8s %8s %8s %8s %8s %9s %8s %8s\n",
        "file", "inspect", "prepare", "range#", "CMS", "place", "rest", "measured", "page 1",
        "doc SHA");
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const ByteView document = samples[i].document;
        const int sample_rounds = rounds * samples[i].round_factor;
        const Phases p = measure_phases(document, signer, sample_rounds);
        std::vector<double> digest;
        for (int r = 0; r < sample_rounds; ++r) {
            digest.push_back(time_ms([&] { sha256(document); }));
        }
        std::printf("%-20s %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f %9.2f %8.2f %8.2f\n",
                    samples[i].name.c_str(), p.inspect, p.prepare, p.range_hash, p.cms, p.place,
                    p.whole - p.sum(), p.whole, p.page_geometry, median(digest));
    }

    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    const double size = static_cast<double>(samples[0].document.size());
    std::printf(
        "\npeak resident memory one signature adds, %s file (%.2f MiB), median of %d child "
        "processes\n(VmHWM reset through /proc/self/clear_refs once document and signer are "
        "loaded;\none copy of the document: what the method shows for a known allocation)\n",
        samples[0].name.c_str(), size / MIB, memory_runs);
    for (const auto& [mode, label] :
         {std::pair{"copy", "one copy (check)"}, std::pair{"detached", "detached CMS"},
          std::pair{"pades", "inspect+sign_pdf"}}) {
        const MemoryFigure figure = measure_memory(self, mode, paths[0], p12, memory_runs);
        if (!figure.measured) {
            std::printf("  %-18s not measured: %s\n", label, figure.note.c_str());
            all_met = all_met && std::string(mode) != "pades";
            continue;
        }
        const double multiple = figure.growth_bytes / size;
        const bool is_pades = std::string(mode) == "pades";
        if (is_pades) all_met = all_met && multiple <= 2.5;
        std::printf("  %-18s %8.2f MiB = %5.2fx the document%s\n", label, figure.growth_bytes / MIB,
                    multiple,
                    is_pades
                        ? (multiple <= 2.5 ? "   target <= 2.5x: met" : "   target <= 2.5x: MISSED")
                        : "");
    }
    std::printf("\nload average at the end %s\n", load_average().c_str());
    std::printf("%s\n", all_met ? "all targets met" : "some targets MISSED");
    return 0;
}
