#pragma once
// The "authn" logger, the additional scope of sign-in and refresh, and the metadata's endpoints.

#include "applib/logger/logger.h"
#include "applib/oauth/oauth.h"

#include <memory>
#include <string>
#include <vector>

namespace app::daemon::auth::authn {

const std::shared_ptr<app::logger::TaggedLogger>& authnLog();
// {"org-service"}
const std::vector<std::string>& additionalScopes();

// "org_user_info_jwt_endpoint" and "list_orgs_endpoint"; a missing member fails as the JSON readers do.
std::string getOrgUserInfoJwtEndpoint(const app::oauth::OAuthAuthorizationServerMetadata& metadata);
std::string getListOrganizationsEndpoint(const app::oauth::OAuthAuthorizationServerMetadata& metadata);

}  // namespace app::daemon::auth::authn
