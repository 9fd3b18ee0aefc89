/*
 * Binds each product location to a macro the build supplies.
 */
#include "core/Product.h"

const char* const ProductWebsite = QV_WEBSITE;
const char* const UpdateServer = QV_UPDATE_SERVER;
const char* const ContactAddress = QV_CONTACT;
