import type { Transition, Variants } from "motion/react";

export const ease = {
  standard: [0.2, 0, 0, 1] as const,
  exit: [0.4, 0, 1, 1] as const,
  spring: [0.3, 1.35, 0.5, 1] as const,
};
export const dur = { micro: 0.12, short: 0.24, base: 0.36, emph: 0.46, long: 0.9 };
export const spring: Transition = { type: "spring", stiffness: 420, damping: 30 };

export const fadeUp: Variants = {
  hidden: { opacity: 0, y: 6 },
  show: { opacity: 1, y: 0, transition: { duration: dur.base, ease: ease.standard } },
};

export const stagger = (step: number, delay = 0): Variants => ({
  hidden: {},
  show: { transition: { staggerChildren: step, delayChildren: delay } },
});
