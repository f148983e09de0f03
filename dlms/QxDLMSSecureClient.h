// TQxDLMSSecureClient: the client with ciphering settings.
//
// It starts with a ciphering object at level None (nothing is protected until a ciphered initiate response
// switches the level on), the default keys of TQxCiphering and the system title "QXCLIENT"
// (51 58 43 4C 49 45 4E 54). The settings own the ciphering object; the client keeps a reference to it.
// The system title goes on the wire only with ciphering or a high-level mechanism that needs it.
#pragma once

#include <memory>

#include "dlms/QxByteBuffer.h"
#include "dlms/QxDLMSClient.h"

namespace dlms {

class TQxCiphering;

class TQxDLMSSecureClient : public TQxDLMSClient {
public:
    // Eight ASCII capital letters.
    static TBytes DefaultSystemTitle();

    TQxDLMSSecureClient();
    ~TQxDLMSSecureClient() override;

    TQxCiphering* GetCiphering() const { return FCiphering; }
    // Replaces the ciphering object in the client and in the settings (the previous one is freed); null
    // leaves the connection without ciphering settings.
    void SetCiphering(std::shared_ptr<TQxCiphering> value);

protected:
    TQxCiphering* FCiphering = nullptr;  // owned by the settings
};

}  // namespace dlms
