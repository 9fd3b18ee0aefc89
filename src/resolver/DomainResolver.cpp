#include "resolver/DomainResolver.h"

TDomainResolver::~TDomainResolver() { DoStop(); }

void TDomainResolver::DoStop() {
    FHost.SetValue({});
    FLast.SetValue(TDateTime());
}
