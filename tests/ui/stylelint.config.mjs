// Lint of the web interface's style sheet: the standard rules, with the few exceptions the
// sheet makes on purpose.
export default {
  extends: ['stylelint-config-standard'],
  rules: {
    // The sheet is ordered by component (buttons, cards, forms, dialogs), and a component's
    // own rule may well be less specific than a selector of an earlier one that it never
    // meets; ordering by specificity would tear the components apart.
    'no-descending-specificity': null,
    // Small-screen rules keep the prefix form, which Safari before 16.4 still reads.
    'media-feature-range-notation': 'prefix',
    // The font stacks in custom properties are font family names, spelt as the fonts are.
    'value-keyword-case': ['lower', {ignoreProperties: ['--font', '--mono']}],
  },
};
