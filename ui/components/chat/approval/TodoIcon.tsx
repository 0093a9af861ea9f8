// The dotted ring in front of a plan step: twelve round dots on a circle.
export function TodoIcon() {
  return (
    <svg width="16" height="16" viewBox="0 0 24 24" fill="none" aria-hidden="true">
      <circle
        cx="12"
        cy="12"
        r="9"
        stroke="currentColor"
        strokeWidth="1.8"
        strokeLinecap="round"
        pathLength={1}
        strokeDasharray="0.022 0.061333"
      />
    </svg>
  );
}
