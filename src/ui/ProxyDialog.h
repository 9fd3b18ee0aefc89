#pragma once
// TProxyDialog: the dialog of a new or an existing proxy server. Main thread only.

#include "ui/ItemDialog.h"

class TProxyDialog : public ServerDialog {
public:
    explicit TProxyDialog(TMainForm& form);
    ~TProxyDialog() override;

    // ProtocolComboBox's entries.
    enum Protocol : int32_t { SOCKS5, SOCKS4, SOCKS, HTTPS };

    TLabel HostLabel;
    TComboEdit HostComboEdit;
    TLabel PortLabel;
    TNumberBox PortNumberBox;
    TLabel UsernameLabel;
    TEdit UsernameEdit;
    TLabel PasswordLabel;
    TEdit PasswordEdit;

    // A SOCKS 4 server has no login: user name and password are off then (their texts stay,
    // and Save passes them).
    void ProtocolComboBoxChange();

protected:
    void FormShow() override;
    void NewItem(int32_t number) override;
    void showOwnFields(const FieldTexts& texts) override;
    void readOwnFields(FieldTexts& texts) const override;
};

extern TProxyDialog* ProxyDialog;
