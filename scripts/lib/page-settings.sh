# The page's build settings (sourced by build.sh and dev.sh): by default the page talks to
# the local backend that start.sh and dev.sh run, and its browser sign-in goes to that
# backend's development identity provider. Set these to build for a deployed backend and
# the real provider instead.
. "$(dirname "${BASH_SOURCE[0]}")/ports.sh"
: "${NEXT_PUBLIC_VEXAL_API_URL:=http://127.0.0.1:$(vexal_port backend)}"
: "${NEXT_PUBLIC_VEXAL_WEB_ORIGIN:=$NEXT_PUBLIC_VEXAL_API_URL}"
: "${NEXT_PUBLIC_VEXAL_GOOGLE_CLIENT_ID:=vexal-dev-client}"
: "${NEXT_PUBLIC_VEXAL_GOOGLE_AUTH_URL:=$NEXT_PUBLIC_VEXAL_API_URL/dev/oauth/authorize}"
export NEXT_PUBLIC_VEXAL_API_URL NEXT_PUBLIC_VEXAL_WEB_ORIGIN NEXT_PUBLIC_VEXAL_GOOGLE_CLIENT_ID NEXT_PUBLIC_VEXAL_GOOGLE_AUTH_URL
