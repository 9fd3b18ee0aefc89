#pragma once
// Where the product lives: build settings (CMake cache variables QUORVANE_WEBSITE,
// QUORVANE_UPDATE_SERVER and QUORVANE_CONTACT).

// The product's web page, opened by the About tab's "Web" button.
extern const char* const ProductWebsite;
// The host name of the update server.
extern const char* const UpdateServer;
// The maker's e-mail address, named in the new-version log line.
extern const char* const ContactAddress;
