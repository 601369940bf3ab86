#include "signing/signer_service.hpp"

#include "core/errors.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "crypto/pkcs12_signer.hpp"
#include "crypto/signer.hpp"
#include "state/agent_state.hpp"

#include <filesystem>
#include <utility>

namespace quorvel {
namespace {

std::optional<std::string> optional_id(const std::string& cert_id_hex) {
    return cert_id_hex.empty() ? std::nullopt : std::optional(cert_id_hex);
}

}  // namespace

SignerService::SignerService(AgentState& state) : state_(state) {}

SignerService::~SignerService() {
    if (set_) {
        // The state may outlive this service; its set goes with the service.
        state_.set_certificate_catalog(nullptr);
    }
    forget_secrets();
}

std::shared_ptr<CertificateSet> SignerService::start_certificate_set(
    CertificateSetOptions options) {
    if (!set_) {
        set_ = std::make_shared<CertificateSet>(state_, std::move(options));
        state_.set_certificate_catalog(set_);
    }
    return set_;
}

void SignerService::open_configured(SignerPrompts& prompts,
                                    const std::shared_ptr<spdlog::logger>& log) {
    if (state_.cert.kind == CertificateKind::token) {
        open_configured_token(prompts, log);
    } else {
        open_configured_file(prompts, log);
    }
}

void SignerService::open_configured_file(SignerPrompts& prompts,
                                         const std::shared_ptr<spdlog::logger>& log) {
    const std::string path = trim(state_.cert.pfx_path);
    if (path.empty()) {
        return;
    }
    auto password = prompts.ask_file_password(std::filesystem::path(path).filename().string());
    if (!password) {
        log->info("config.pfx_path_saved_startup_password_skipped_or_empty");
        return;
    }
    // The held secret and the signer share the one buffer.
    remember_file_password(*password);
    try {
        install(std::make_shared<Pkcs12Signer>(path, *password), log);
        log->info("config.certificate_loaded_at_startup type=a1");
    } catch (const std::exception& e) {
        log->warn(logging::with_trace("config.startup_password_invalid", e));
        forget_file_password(CONFIGURED_SIGNER);
        prompts.report_failure(
            "Não foi possível carregar o certificado com a senha informada.\n"
            "Você pode tentar novamente na aba Configuração.");
    }
}

void SignerService::open_configured_token(SignerPrompts& prompts,
                                          const std::shared_ptr<spdlog::logger>& log) {
    const std::string driver = trim(state_.cert.pkcs11_driver);
    if (driver.empty()) {
        return;
    }
    std::optional<SharedSecret> pin;
    if (token_has_pin_pad(driver)) {
        // The PIN is typed on the reader during the login, not in a prompt of ours.
        pin.emplace();
        log->info("config.a3_startup_pin_pad");
    } else {
        pin = prompts.ask_token_pin();
        if (!pin) {
            log->info("config.a3_startup_pin_skipped_or_empty");
            return;
        }
        remember_token_pin(*pin);
    }
    try {
        install(std::make_shared<A3Pkcs11Signer>(driver, pin->str(),
                                                 optional_id(state_.cert.pkcs11_cert_id),
                                                 prompts.token_prompts()),
                log);
        log->info("config.certificate_loaded_at_startup type=a3");
    } catch (const SignerError& e) {
        log->warn("config.a3_startup_failed code={}", e.error_code());
        forget_token_pin(CONFIGURED_SIGNER);
        prompts.report_failure("Não foi possível carregar o token A3:\n" + e.user_message() +
                               "\n\nVocê pode tentar novamente na aba Configuração.");
    } catch (const std::exception& e) {
        log->warn(logging::with_trace("config.a3_startup_unexpected", e));
        forget_token_pin(CONFIGURED_SIGNER);
        prompts.report_failure(
            "Não foi possível carregar o token A3.\n"
            "Verifique o driver e o PIN na aba Configuração.");
    }
}

std::shared_ptr<Signer> SignerService::open_file(const std::string& path,
                                                 const SharedSecret& password,
                                                 const std::shared_ptr<spdlog::logger>& log) {
    std::shared_ptr<Signer> signer;
    try {
        signer = std::make_shared<Pkcs12Signer>(path, password);
    } catch (...) {
        install(nullptr, log);
        throw;
    }
    state_.cert.set_kind(CertificateKind::pkcs12_file);
    state_.cert.pfx_path = path;
    // Kept, as the token's PIN is, for a later Save or Load with the field left empty.
    remember_file_password(password);
    install(signer, log);
    return signer;
}

std::shared_ptr<Signer> SignerService::open_token(const std::string& driver,
                                                  const SharedSecret& pin,
                                                  const std::string& cert_id_hex,
                                                  SignerPrompts& prompts,
                                                  const std::shared_ptr<spdlog::logger>& log) {
    // The current signer lets the token go (logout, session closed, module released) before the
    // token is opened again; until the new signer is ready there is no active signer.
    install(nullptr, log);
    std::shared_ptr<Signer> signer;
    try {
        signer = std::make_shared<A3Pkcs11Signer>(driver, pin.str(), optional_id(cert_id_hex),
                                                  prompts.token_prompts());
    } catch (const SignerError& e) {
        forget_refused_pin(e, pin);
        throw;
    }
    CertConfig& cert = state_.cert;
    cert.set_kind(CertificateKind::token);
    cert.pkcs11_driver = driver;
    cert.pkcs11_cert_id = cert_id_hex;
    remember_token_pin(pin);
    install(signer, log);
    return signer;
}

std::vector<TokenCertificate> SignerService::list_token_certificates(const std::string& driver,
                                                                     const SharedSecret& pin,
                                                                     SignerPrompts& prompts) {
    try {
        return discover_certificates(driver, pin.str(), prompts.token_prompts());
    } catch (const SignerError& e) {
        forget_refused_pin(e, pin);
        throw;
    }
}

void SignerService::install(std::shared_ptr<Signer> signer,
                            const std::shared_ptr<spdlog::logger>& log) {
    const auto current = state_.active_signer();
    if (current && current != signer) {
        try {
            current->close();
        } catch (...) {
            log->debug(logging::with_trace("config_gui.previous_loader_close_failed",
                                           std::current_exception()));
        }
    }
    state_.set_active_signer(std::move(signer));
    if (set_) {
        set_->configured_changed();
    }
}

bool SignerService::token_reload_needed(const std::string& driver, const std::string& cert_id_hex,
                                        const SharedSecret& typed) const {
    const auto signer = state_.active_signer();
    if (!signer || !signer->certificate()) {
        return true;
    }
    const auto* token = dynamic_cast<const A3Pkcs11Signer*>(signer.get());
    if (!token || token->driver_path() != driver) {
        return true;
    }
    if (state_.cert.pkcs11_cert_id != cert_id_hex) {
        return true;
    }
    return !typed.empty() && typed.str() != secrets().token_pin.str();
}

SharedSecret SignerService::effective_file_password(const std::string& path,
                                                    SharedSecret typed) const {
    if (!typed.empty()) {
        return typed;
    }
    if (!path.empty() && path == trim(state_.cert.pfx_path)) {
        return secrets().file_password;
    }
    return {};
}

SharedSecret SignerService::effective_token_pin(SharedSecret typed) const {
    return typed.empty() ? secrets().token_pin : typed;
}

SignerSecrets SignerService::secrets(std::string_view id) const {
    std::lock_guard lock(secrets_mutex_);
    const auto found = secrets_.find(id);
    return found == secrets_.end() ? SignerSecrets{} : found->second;
}

void SignerService::remember_file_password(SharedSecret password, std::string_view id) {
    std::lock_guard lock(secrets_mutex_);
    secrets_[SignerId(id)].file_password = std::move(password);
}

void SignerService::remember_token_pin(SharedSecret pin, std::string_view id) {
    std::lock_guard lock(secrets_mutex_);
    secrets_[SignerId(id)].token_pin = std::move(pin);
}

void SignerService::forget_refused_pin(const SignerError& refusal, const SharedSecret& pin,
                                       std::string_view id) {
    const std::string& code = refusal.error_code();
    if (code != "TOKEN_PIN_INCORRECT" && code != "TOKEN_LOCKED") {
        return;
    }
    std::lock_guard lock(secrets_mutex_);
    const auto found = secrets_.find(id);
    if (found == secrets_.end()) {
        return;
    }
    SharedSecret& held = found->second.token_pin;
    if (!held.empty() && held.str() == pin.str()) {
        // Every holder of the buffer loses it; the refused PIN is of no use to any of them.
        held.wipe();
    }
}

void SignerService::forget_token_pin(std::string_view id) {
    std::lock_guard lock(secrets_mutex_);
    if (const auto found = secrets_.find(id); found != secrets_.end()) {
        found->second.token_pin.wipe();
    }
}

void SignerService::forget_file_password(std::string_view id) {
    std::lock_guard lock(secrets_mutex_);
    if (const auto found = secrets_.find(id); found != secrets_.end()) {
        found->second.file_password.wipe();
    }
}

void SignerService::forget_secrets() {
    std::lock_guard lock(secrets_mutex_);
    for (auto& [id, held] : secrets_) {
        held.file_password.wipe();
        held.token_pin.wipe();
    }
    secrets_.clear();
    if (set_) {
        set_->forget_secrets();
    }
}

}  // namespace quorvel
