// qpdf as the agent links it on Windows (static, with the zlib and libjpeg built beside it, and
// its own crypto): a PDF read from a folder with a non-ASCII name, Flate and DCT streams through
// zlib and libjpeg, and an AES-256 encrypted copy that opens only with its password.
#include "smoke_support.hpp"

#include <gtest/gtest.h>
#include <qpdf/Buffer.hh>
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/Pl_DCT.hh>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int image_width = 16;
constexpr int image_height = 8;
const std::string page_text =
    "BT /F1 12 Tf 72 720 Td (Contrato de presta\\347\\343o de servi\\347os) Tj ET";

std::string to_string(const std::shared_ptr<Buffer>& buffer) {
    return {reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize()};
}

std::string deflated(const std::string& data) {
    Pl_Buffer out("deflated");
    Pl_Flate flate("deflate", &out, Pl_Flate::a_deflate);
    flate.write(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    flate.finish();
    return to_string(out.getBufferSharedPointer());
}

// A smooth RGB gradient: JPEG keeps it within a few levels.
std::string gradient() {
    std::string raster;
    for (int y = 0; y < image_height; ++y) {
        for (int x = 0; x < image_width; ++x) {
            raster += static_cast<char>(x * 12);
            raster += static_cast<char>(y * 24);
            raster += static_cast<char>(128);
        }
    }
    return raster;
}

std::string jpeg_of(const std::string& raster) {
    Pl_Buffer out("jpeg");
    Pl_DCT dct("dct", &out, image_width, image_height, 3, JCS_RGB);
    dct.write(reinterpret_cast<const unsigned char*>(raster.data()), raster.size());
    dct.finish();
    return to_string(out.getBufferSharedPointer());
}

std::string stream_object(const std::string& dictionary_entries, const std::string& data) {
    return "<< " + dictionary_entries + " /Length " + std::to_string(data.size()) +
           " >>\nstream\n" + data + "\nendstream";
}

// A classic file, as a simple producer writes it: objects 1..n, a cross-reference table, a trailer.
std::string pdf_file(const std::vector<std::string>& objects) {
    std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = out.size();
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (const std::size_t offset : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
}

// Two pages: text in a Flate stream, then a JPEG image.
std::string two_page_pdf(const std::string& jpeg) {
    return pdf_file({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 5 0 R"
        " /Resources << /Font << /F1 7 0 R >> >> >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 6 0 R"
        " /Resources << /XObject << /Im1 8 0 R >> >> >>",
        stream_object("/Filter /FlateDecode", deflated(page_text)),
        stream_object("", "q 160 0 0 80 72 600 cm /Im1 Do Q"),
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        stream_object("/Type /XObject /Subtype /Image /Width " + std::to_string(image_width) +
                          " /Height " + std::to_string(image_height) +
                          " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode",
                      jpeg),
    });
}

QPDFObjectHandle page_contents(QPDF& pdf, std::size_t page) {
    return QPDFPageDocumentHelper(pdf).getAllPages().at(page).getObjectHandle().getKey("/Contents");
}

TEST(Qpdf, ReadsAPdfFromAFolderWithANonAsciiName) {
    smoke::TempDir temp;
    const fs::path folder = temp.path() / L"Contratos de presta\u00e7\u00e3o \u2713";
    fs::create_directory(folder);
    const fs::path file = folder / L"contrato-\u00e7\u00e3o.pdf";
    std::ofstream(file, std::ios::binary) << two_page_pdf(jpeg_of(gradient()));

    QPDF pdf;
    pdf.processFile(smoke::to_utf8(file.wstring()).c_str());
    EXPECT_FALSE(pdf.anyWarnings());
    EXPECT_EQ(QPDFPageDocumentHelper(pdf).getAllPages().size(), 2u);
    EXPECT_EQ(to_string(page_contents(pdf, 0).getStreamData()), page_text);
}

TEST(Qpdf, JpegImageWrittenAndReadBackThroughLibjpeg) {
    const std::string raster = gradient();
    const std::string jpeg = jpeg_of(raster);
    ASSERT_GE(jpeg.size(), 4u);
    EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8") << "JPEG start-of-image marker";

    const std::string bytes = two_page_pdf(jpeg);
    QPDF pdf;
    pdf.processMemoryFile("memory", bytes.data(), bytes.size());
    QPDFObjectHandle image = QPDFPageDocumentHelper(pdf)
                                 .getAllPages()
                                 .at(1)
                                 .getObjectHandle()
                                 .getKey("/Resources")
                                 .getKey("/XObject")
                                 .getKey("/Im1");
    ASSERT_TRUE(image.isStream());
    EXPECT_EQ(to_string(image.getRawStreamData()), jpeg);
    const std::string decoded = to_string(image.getStreamData(qpdf_dl_all));
    ASSERT_EQ(decoded.size(), raster.size());
    int worst = 0;
    for (std::size_t i = 0; i < raster.size(); ++i) {
        worst = std::max(worst, std::abs(static_cast<unsigned char>(decoded[i]) -
                                         static_cast<unsigned char>(raster[i])));
    }
    EXPECT_LE(worst, 24) << "largest difference of a sample after JPEG";
}

TEST(Qpdf, EncryptedCopyOpensOnlyWithItsPassword) {
    const std::string bytes = two_page_pdf(jpeg_of(gradient()));
    QPDF original;
    original.processMemoryFile("original", bytes.data(), bytes.size());
    QPDFWriter writer(original);
    writer.setOutputMemory();
    writer.setObjectStreamMode(qpdf_o_generate);
    writer.setR6EncryptionParameters("senha-\xC3\xA7\xC3\xA3o", "dono", true, true, true, true,
                                     true, true, qpdf_r3p_full, true);
    writer.write();
    const std::string encrypted = to_string(writer.getBufferSharedPointer());
    EXPECT_EQ(encrypted.find("Contrato"), std::string::npos) << "the text is stored encrypted";

    QPDF opened;
    opened.processMemoryFile("encrypted", encrypted.data(), encrypted.size(),
                             "senha-\xC3\xA7\xC3\xA3o");
    EXPECT_TRUE(opened.isEncrypted());
    EXPECT_EQ(QPDFPageDocumentHelper(opened).getAllPages().size(), 2u);
    EXPECT_EQ(to_string(page_contents(opened, 0).getStreamData()), page_text);

    QPDF refused;
    try {
        refused.processMemoryFile("encrypted", encrypted.data(), encrypted.size(), "errada");
        FAIL() << "opened with a wrong password";
    } catch (const QPDFExc& e) {
        EXPECT_EQ(e.getErrorCode(), qpdf_e_password) << e.what();
    }
}

}  // namespace
