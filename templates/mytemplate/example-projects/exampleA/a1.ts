export const a1 = '${templateOption:anOption}';
