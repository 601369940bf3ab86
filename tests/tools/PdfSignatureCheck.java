// An independent reading of every signature of a PDF, with PDFBox 2 and BouncyCastle: the
// dictionary, its byte range, the CMS over those bytes and the signed attributes a PAdES AD-RB
// signature must carry. Prints one JSON object per signature, one per line, in the order the
// signatures were added (by where their byte range ends); the tests decide what must hold.
//
// Usage: java PdfSignatureCheck <file.pdf>

import java.io.File;
import java.nio.file.Files;
import java.security.MessageDigest;
import java.security.Security;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Comparator;
import java.util.List;

import org.apache.pdfbox.cos.COSArray;
import org.apache.pdfbox.cos.COSBase;
import org.apache.pdfbox.cos.COSDictionary;
import org.apache.pdfbox.cos.COSName;
import org.apache.pdfbox.cos.COSNumber;
import org.apache.pdfbox.cos.COSString;
import org.apache.pdfbox.pdmodel.PDDocument;
import org.apache.pdfbox.pdmodel.PDPage;
import org.apache.pdfbox.pdmodel.common.PDRectangle;
import org.apache.pdfbox.pdmodel.interactive.annotation.PDAnnotation;
import org.apache.pdfbox.pdmodel.interactive.annotation.PDAnnotationWidget;
import org.apache.pdfbox.pdmodel.interactive.form.PDSignatureField;
import org.apache.pdfbox.pdmodel.interactive.digitalsignature.PDSignature;
import org.bouncycastle.asn1.ASN1Encodable;
import org.bouncycastle.asn1.ASN1IA5String;
import org.bouncycastle.asn1.ASN1ObjectIdentifier;
import org.bouncycastle.asn1.ASN1OctetString;
import org.bouncycastle.asn1.ASN1Primitive;
import org.bouncycastle.asn1.ASN1Sequence;
import org.bouncycastle.asn1.cms.Attribute;
import org.bouncycastle.asn1.cms.AttributeTable;
import org.bouncycastle.asn1.ess.ESSCertIDv2;
import org.bouncycastle.asn1.ess.SigningCertificateV2;
import org.bouncycastle.cert.X509CertificateHolder;
import org.bouncycastle.cms.CMSProcessableByteArray;
import org.bouncycastle.cms.CMSSignedData;
import org.bouncycastle.cms.SignerInformation;
import org.bouncycastle.cms.jcajce.JcaSimpleSignerInfoVerifierBuilder;
import org.bouncycastle.jce.provider.BouncyCastleProvider;
import org.bouncycastle.util.Store;

public final class PdfSignatureCheck {
    private static final String CONTENT_TYPE = "1.2.840.113549.1.9.3";
    private static final String MESSAGE_DIGEST = "1.2.840.113549.1.9.4";
    private static final String SIGNING_TIME = "1.2.840.113549.1.9.5";
    private static final String SIGNATURE_POLICY = "1.2.840.113549.1.9.16.2.15";
    private static final String SIGNING_CERTIFICATE_V2 = "1.2.840.113549.1.9.16.2.47";
    private static final String SPURI_QUALIFIER = "1.2.840.113549.1.9.16.5.1";
    private static final String ID_DATA = "1.2.840.113549.1.7.1";
    private static final String SHA256 = "2.16.840.1.101.3.4.2.1";

    /** The members of one JSON object, written in the order they are added. */
    private static final class Json {
        private final StringBuilder text = new StringBuilder("{");

        private void key(String name) {
            if (text.length() > 1) text.append(',');
            text.append('"').append(name).append("\":");
        }

        Json put(String name, String value) {
            key(name);
            if (value == null) {
                text.append("null");
                return this;
            }
            text.append('"');
            for (char c : value.toCharArray()) {
                if (c == '"' || c == '\\') text.append('\\').append(c);
                else if (c < 0x20) text.append(String.format("\\u%04x", (int) c));
                else text.append(c);
            }
            text.append('"');
            return this;
        }

        Json put(String name, boolean value) {
            key(name);
            text.append(value);
            return this;
        }

        Json put(String name, long value) {
            key(name);
            text.append(value);
            return this;
        }

        Json putNull(String name) {
            key(name);
            text.append("null");
            return this;
        }

        @Override
        public String toString() {
            return text + "}";
        }
    }

    public static void main(String[] args) throws Exception {
        if (args.length != 1) {
            System.err.println("usage: PdfSignatureCheck <file.pdf>");
            System.exit(2);
        }
        Security.addProvider(new BouncyCastleProvider());
        byte[] file = Files.readAllBytes(new File(args[0]).toPath());
        try (PDDocument document = PDDocument.load(file)) {
            List<PDSignature> signatures = new ArrayList<>(document.getSignatureDictionaries());
            signatures.sort(Comparator.comparingLong(PdfSignatureCheck::rangeEnd));
            COSDictionary catalog = document.getDocumentCatalog().getCOSObject();
            COSBase perms = catalog.getDictionaryObject(COSName.PERMS);
            boolean catalogDocMdp = perms instanceof COSDictionary
                    && ((COSDictionary) perms).containsKey(COSName.DOCMDP);
            COSBase form = catalog.getDictionaryObject(COSName.ACRO_FORM);
            COSBase sigFlags = form instanceof COSDictionary
                    ? ((COSDictionary) form).getDictionaryObject(COSName.SIG_FLAGS) : null;
            int index = 0;
            for (PDSignature signature : signatures) {
                Json json = new Json().put("index", index++);
                json.put("catalog_perms_docmdp", catalogDocMdp);
                if (sigFlags instanceof COSNumber) json.put("sig_flags", ((COSNumber) sigFlags).longValue());
                else json.putNull("sig_flags");
                putField(document, signature, json);
                try {
                    check(file, signature, json);
                } catch (Exception e) {
                    json.put("error", e.getClass().getSimpleName() + ": " + e.getMessage());
                }
                System.out.println(json);
            }
        }
    }

    // The field whose value is this signature, and the page its widget is on (1-based; 0 when no
    // page lists it among its annotations).
    private static void putField(PDDocument document, PDSignature signature, Json json)
            throws java.io.IOException {
        for (PDSignatureField field : document.getSignatureFields()) {
            PDSignature value = field.getSignature();
            if (value == null || value.getCOSObject() != signature.getCOSObject()) continue;
            json.put("field_name", field.getFullyQualifiedName());
            List<PDAnnotationWidget> widgets = field.getWidgets();
            int widgetPage = 0;
            if (!widgets.isEmpty()) {
                COSDictionary widget = widgets.get(0).getCOSObject();
                int number = 1;
                for (PDPage page : document.getPages()) {
                    for (PDAnnotation annotation : page.getAnnotations()) {
                        if (annotation.getCOSObject() == widget) widgetPage = number;
                    }
                    number++;
                }
                PDRectangle rect = widgets.get(0).getRectangle();
                json.put("widget_width", rect == null ? 0 : Math.round(rect.getWidth()));
                json.put("widget_height", rect == null ? 0 : Math.round(rect.getHeight()));
            }
            json.put("widget_page", widgetPage);
            return;
        }
        json.putNull("field_name");
    }

    private static long rangeEnd(PDSignature signature) {
        int[] range = signature.getByteRange();
        return range.length == 4 ? (long) range[2] + range[3] : 0;
    }

    private static void check(byte[] file, PDSignature signature, Json json) throws Exception {
        COSDictionary dictionary = signature.getCOSObject();
        json.put("filter", signature.getFilter());
        json.put("subfilter", signature.getSubFilter());
        json.put("type", dictionary.getNameAsString(COSName.TYPE));
        json.put("name", signature.getName());
        json.put("reason", signature.getReason());
        json.put("location", signature.getLocation());
        COSBase m = dictionary.getDictionaryObject(COSName.M);
        json.put("m", m instanceof COSString ? ((COSString) m).getString() : null);
        putDocMdp(dictionary, json);

        int[] range = signature.getByteRange();
        if (range.length != 4) {
            json.put("byte_range_valid", false);
            return;
        }
        long gapStart = (long) range[0] + range[1];
        long gapEnd = range[2];
        long end = (long) range[2] + range[3];
        boolean rangeInFile = range[0] == 0 && range[1] > 0 && gapStart < gapEnd && end <= file.length;
        json.put("byte_range_valid", rangeInFile);
        json.put("covers_whole_file", rangeInFile && end == file.length);
        if (!rangeInFile) return;

        // The gap must be exactly the /Contents string the parser read from the dictionary.
        byte[] contents = signature.getContents();
        boolean gapIsContents = file[(int) gapStart] == '<' && file[(int) gapEnd - 1] == '>'
                && gapEnd - gapStart - 2 == 2L * contents.length
                && Arrays.equals(decodeHex(file, (int) gapStart + 1, (int) gapEnd - 1), contents);
        json.put("gap_is_contents", gapIsContents);

        byte[] signedBytes = new byte[range[1] + range[3]];
        System.arraycopy(file, 0, signedBytes, 0, range[1]);
        System.arraycopy(file, range[2], signedBytes, range[1], range[3]);
        CMSSignedData cms = new CMSSignedData(new CMSProcessableByteArray(signedBytes),
                                              trimDer(contents));
        json.put("cms_detached", new CMSSignedData(trimDer(contents)).isDetachedSignature());
        json.put("cms_certificates", cms.getCertificates().getMatches(null).size());
        List<SignerInformation> signers = new ArrayList<>(cms.getSignerInfos().getSigners());
        json.put("signer_count", signers.size());
        if (signers.isEmpty()) return;
        SignerInformation signer = signers.get(0);
        json.put("digest_algorithm", signer.getDigestAlgOID());
        byte[] contentDigest =
                MessageDigest.getInstance(signer.getDigestAlgOID(), "BC").digest(signedBytes);

        @SuppressWarnings("unchecked")
        Store<X509CertificateHolder> store = cms.getCertificates();
        @SuppressWarnings("unchecked")
        List<X509CertificateHolder> matches = new ArrayList<>(store.getMatches(signer.getSID()));
        if (matches.isEmpty()) {
            json.put("signer_certificate_found", false);
            return;
        }
        X509CertificateHolder certificate = matches.get(0);
        json.put("signer_certificate_found", true);
        json.put("signer_subject", certificate.getSubject().toString());
        boolean verified;
        try {
            verified = signer.verify(new JcaSimpleSignerInfoVerifierBuilder().setProvider("BC")
                                             .build(certificate));
        } catch (Exception e) {
            verified = false;
            json.put("verify_error", e.getMessage());
        }
        json.put("cms_signature_valid", verified);

        AttributeTable attributes = signer.getSignedAttributes();
        if (attributes == null) {
            json.put("has_signed_attributes", false);
            return;
        }
        json.put("has_signed_attributes", true);
        Attribute contentType = attributes.get(new ASN1ObjectIdentifier(CONTENT_TYPE));
        json.put("content_type_is_data", contentType != null
                && ID_DATA.equals(contentType.getAttrValues().getObjectAt(0).toString()));
        Attribute digest = attributes.get(new ASN1ObjectIdentifier(MESSAGE_DIGEST));
        json.put("message_digest_matches", digest != null
                && Arrays.equals(ASN1OctetString.getInstance(digest.getAttrValues().getObjectAt(0))
                                         .getOctets(), contentDigest));
        json.put("has_signing_time", attributes.get(new ASN1ObjectIdentifier(SIGNING_TIME)) != null);
        putPolicy(attributes.get(new ASN1ObjectIdentifier(SIGNATURE_POLICY)), json);
        putSigningCertificate(attributes.get(new ASN1ObjectIdentifier(SIGNING_CERTIFICATE_V2)),
                              certificate, json);
    }

    private static void putDocMdp(COSDictionary signature, Json json) {
        COSBase reference = signature.getDictionaryObject(COSName.REFERENCE);
        json.put("has_reference", reference != null);
        if (reference instanceof COSArray) {
            for (COSBase item : (COSArray) reference) {
                COSBase entry = item.getCOSObject();
                if (entry instanceof org.apache.pdfbox.cos.COSObject)
                    entry = ((org.apache.pdfbox.cos.COSObject) entry).getObject();
                if (!(entry instanceof COSDictionary)) continue;
                COSDictionary sigRef = (COSDictionary) entry;
                if (!"DocMDP".equals(sigRef.getNameAsString(COSName.getPDFName("TransformMethod"))))
                    continue;
                json.put("reference_type", sigRef.getNameAsString(COSName.TYPE));
                COSBase params = sigRef.getDictionaryObject(COSName.getPDFName("TransformParams"));
                if (params instanceof COSDictionary) {
                    COSDictionary p = (COSDictionary) params;
                    COSBase value = p.getDictionaryObject(COSName.P);
                    if (value instanceof COSNumber) json.put("docmdp_p", ((COSNumber) value).longValue());
                    else json.putNull("docmdp_p");
                    json.put("docmdp_v", p.getNameAsString(COSName.V));
                    json.put("transform_params_type", p.getNameAsString(COSName.TYPE));
                }
                return;
            }
        }
        json.putNull("docmdp_p");
    }

    private static void putPolicy(Attribute attribute, Json json) {
        json.put("has_policy", attribute != null);
        if (attribute == null) return;
        ASN1Primitive value = attribute.getAttrValues().getObjectAt(0).toASN1Primitive();
        if (!(value instanceof ASN1Sequence)) {
            json.put("policy_implied", true);
            return;
        }
        ASN1Sequence policy = (ASN1Sequence) value;
        json.put("policy_oid", ASN1ObjectIdentifier.getInstance(policy.getObjectAt(0)).getId());
        ASN1Sequence hash = ASN1Sequence.getInstance(policy.getObjectAt(1));
        ASN1Sequence algorithm = ASN1Sequence.getInstance(hash.getObjectAt(0));
        json.put("policy_hash_algorithm",
                 ASN1ObjectIdentifier.getInstance(algorithm.getObjectAt(0)).getId());
        // RFC 5754: SHA-2 identifiers are written without parameters, not with a NULL.
        json.put("policy_hash_algorithm_elements", algorithm.size());
        json.put("policy_hash", hex(ASN1OctetString.getInstance(hash.getObjectAt(1)).getOctets()));
        List<String> uris = new ArrayList<>();
        if (policy.size() > 2) {
            for (ASN1Encodable q : ASN1Sequence.getInstance(policy.getObjectAt(2))) {
                ASN1Sequence qualifier = ASN1Sequence.getInstance(q);
                if (SPURI_QUALIFIER.equals(
                            ASN1ObjectIdentifier.getInstance(qualifier.getObjectAt(0)).getId()))
                    uris.add(ASN1IA5String.getInstance(qualifier.getObjectAt(1)).getString());
            }
        }
        json.put("policy_uri", uris.size() == 1 ? uris.get(0) : null);
    }

    private static void putSigningCertificate(Attribute attribute, X509CertificateHolder certificate,
                                              Json json) throws Exception {
        json.put("has_signing_certificate_v2", attribute != null);
        if (attribute == null) return;
        ESSCertIDv2[] ids = SigningCertificateV2.getInstance(attribute.getAttrValues().getObjectAt(0))
                                    .getCerts();
        if (ids.length == 0) {
            json.put("signing_certificate_v2_matches", false);
            return;
        }
        String algorithm = ids[0].getHashAlgorithm().getAlgorithm().getId();
        json.put("signing_certificate_v2_algorithm", algorithm);
        boolean matches = SHA256.equals(algorithm)
                && Arrays.equals(MessageDigest.getInstance("SHA-256").digest(certificate.getEncoded()),
                                 ids[0].getCertHash());
        json.put("signing_certificate_v2_matches", matches);
    }

    // The reserved space is zero padded after the DER; the DER's own length says where it ends.
    private static byte[] trimDer(byte[] contents) {
        int length = contents.length >= 2 ? derLength(contents) : contents.length;
        return length <= contents.length ? Arrays.copyOf(contents, length) : contents;
    }

    private static int derLength(byte[] der) {
        int first = der[1] & 0xff;
        if (first < 0x80) return 2 + first;
        int count = first & 0x7f;
        int length = 0;
        for (int i = 0; i < count; i++) length = (length << 8) | (der[2 + i] & 0xff);
        return 2 + count + length;
    }

    private static byte[] decodeHex(byte[] file, int from, int to) {
        StringBuilder digits = new StringBuilder();
        for (int i = from; i < to; i++) {
            char c = (char) file[i];
            if (Character.digit(c, 16) >= 0) digits.append(c);
            else if (!Character.isWhitespace(c)) return null;
        }
        if (digits.length() % 2 == 1) digits.append('0');
        byte[] out = new byte[digits.length() / 2];
        for (int i = 0; i < out.length; i++)
            out[i] = (byte) Integer.parseInt(digits.substring(2 * i, 2 * i + 2), 16);
        return out;
    }

    private static String hex(byte[] bytes) {
        StringBuilder text = new StringBuilder();
        for (byte b : bytes) text.append(String.format("%02x", b));
        return text.toString();
    }
}
