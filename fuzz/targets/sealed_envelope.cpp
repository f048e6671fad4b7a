// The sealed envelope in each form a peer can send: the binary form, the
// JSON form and the "__MLS_ENC__" message content holding either. What
// decodes must encode in both forms and decode to the same envelope.
#include "fuzz_support.h"
#include "sealed/envelope.h"

using namespace velkor;
using namespace velkor::sealed;

namespace {

void check_forms(const EncryptedMessage& envelope) {
  const auto binary = EncryptedMessage::decode_binary(envelope.encode_binary());
  fuzz::require(binary.has_value() && *binary == envelope, "binary envelope round trip");
  for (EnvelopeForm form : {EnvelopeForm::Json, EnvelopeForm::Binary}) {
    const std::string content_text = envelope_content(envelope, form);
    fuzz::require(content_text.starts_with(kMlsEncPrefix), "envelope content carries its prefix");
    const auto content = decode_envelope_payload(std::string_view(content_text).substr(kMlsEncPrefix.size()));
    fuzz::require(content.has_value() && *content == envelope, "envelope content round trip");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (auto envelope = EncryptedMessage::decode_binary(fuzz::input_bytes(data, size))) check_forms(*envelope);
  const std::string_view text = fuzz::input_text(data, size);
  if (auto envelope = decode_envelope_payload(text)) check_forms(*envelope);
  if (auto envelope = EncryptedMessage::deserialize(text)) check_forms(*envelope);
  return 0;
}
