#pragma once
// TAccessDialog: the dialog of a new or an existing access restriction, with suggestion
// lists of the hosts and ports already in use. Main thread only.

#include "ui/ItemDialog.h"

class TAccessDialog : public ItemDialog {
public:
    explicit TAccessDialog(TMainForm& form);
    ~TAccessDialog() override;

    // ActionComboBox's entries.
    enum Action : int32_t { Allow, Deny };

    TLabel LocalHostLabel;
    TComboEdit LocalHostComboEdit;
    TLabel LocalPortLabel;
    TComboEdit LocalPortComboEdit;
    TLabel Remote;
    TComboEdit RemoteHostComboEdit;
    TLabel RemotePortLabel;
    TComboEdit RemotePortComboEdit;
    TLabel ActionLabel;
    TComboBox ActionComboBox;

protected:
    // The suggestion lists: the machine's addresses, then the hosts and ports of the
    // rules, proxy servers, port mappers and enabled domain resolvers, each value once.
    void FormShow() override;
    void NewItem(int32_t number) override;
    void showOwnFields(const FieldTexts& texts) override;
    void readOwnFields(FieldTexts& texts) const override;
};

extern TAccessDialog* AccessDialog;
