// The sign-in view under the path the workbench imports; the view itself is
// components/auth/LoginScreen.
export { LoginScreen, type LoginScreenProps } from '@/components/auth/LoginScreen';
